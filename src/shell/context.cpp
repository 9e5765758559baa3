/*
 * Builds a ShellContext from the packaged configuration: plain values are copied. The callbacks
 * for assets, page policy and permission checks each capture one shared heap copy of the
 * configuration, so they stay valid after the argument is gone.
 */
#include "shell/context.hpp"

#include "config/build_settings.hpp"

#include <memory>

namespace forklume_lib::shell {

ShellContext context_from(const config::PackagedConfig& packaged) {
    // One copy shared by every lambda below; it lives as long as the last callback that holds it.
    auto config = std::make_shared<const config::PackagedConfig>(packaged);
    ShellContext context;
    context.version = config->version;
    context.windows = config->windows;
    context.asset = [config](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
        auto asset = config->assets.get(path);
        // A path the asset table does not have answers nullopt, which the header calls not found.
        if (!asset) return std::nullopt;
        return std::move(asset->bytes);
    };
    context.page_policy = [config](std::string_view path) { return config->csp_header_for(path); };
    context.allows = [config](std::string_view plugin, std::string_view command) {
        return config->permissions.allows(plugin, command);
    };
    context.opener_allows = [config](std::string_view url) { return config->permissions.opener_allows_url(url); };
    context.fs_allows = [config](std::string_view path) { return config->permissions.fs_allows_path(path); };
    context.updater_endpoints = config->updater.endpoints;
    context.updater_pubkey = config->updater.pubkey;
    context.icon_rgba.assign(config->icon.rgba.begin(), config->icon.rgba.end());
    context.icon_width = config->icon.width;
    context.icon_height = config->icon.height;
    if constexpr (config::build_settings::kDevelopment) {
        context.dev_origin = config->build.dev_url;
        while (!context.dev_origin.empty() && context.dev_origin.back() == '/') context.dev_origin.pop_back();
    }
    return context;
}

}  // namespace forklume_lib::shell
