// What the GTK shell takes from the packaged configuration, in the form it uses:
// the windows, the served files, the policy of a served page, the permission check for
// plug-in commands, the default icon and the version. context_from() fills it from the
// built-in configuration; tests fill it by hand.
#pragma once

#include "config/packaged_config.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace forklume_lib::shell {

struct ShellContext {
    std::string version;
    std::vector<config::WindowConfig> windows;
    // A served file's bytes, decompressed anew; nullopt answers not found.
    std::function<std::optional<std::vector<std::uint8_t>>(std::string_view path)> asset;
    // The Content-Security-Policy header of the HTML page at path (script hashes included).
    std::function<std::string(std::string_view path)> page_policy;
    // Whether the permission set grants the page the plug-in command.
    std::function<bool(std::string_view plugin, std::string_view command)> allows;
    // The link opener's address scope, and the file-system plug-in's path scope.
    std::function<bool(std::string_view url)> opener_allows;
    std::function<bool(std::string_view path)> fs_allows;
    // The updater's settings: release manifest addresses and the minisign public key (base64).
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;
    // The default window icon: width x height RGBA pixels, or empty for none.
    std::vector<std::uint8_t> icon_rgba;
    int icon_width = 0;
    int icon_height = 0;
    // The development server's origin ("http://localhost:1420") in a development build: the
    // window loads the page from there and takes its calls. Empty in a release build.
    std::string dev_origin;
};

ShellContext context_from(const config::PackagedConfig& config);

}  // namespace forklume_lib::shell
