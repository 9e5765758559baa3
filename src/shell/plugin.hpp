// The shell's plug-ins: each answers the page's "plugin:NAME|command" calls that the
// permission set lets through. Calls arrive on the main thread; a plug-in answers
// each one exactly once through its reply, now or later, from any thread.
#pragma once

#include "app/app.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace forklume_lib::shell {

// Answers one call: resolved with a value, or rejected with a value. Safe from any
// thread; only the first answer counts.
using Reply = std::function<void(bool resolved, nlohmann::json value)>;

struct PluginCall {
    std::string command;
    nlohmann::json args;  // the call's JSON payload (an object for every page call)
    WebKitWebView* view = nullptr;
    Reply reply;
    std::string plugin = {};  // the plug-in's name, as in "plugin:NAME|command"

    void resolve(nlohmann::json value) const { reply(true, std::move(value)); }
    void reject(std::string text) const { reply(false, nlohmann::json(std::move(text))); }

    // The call's name as the page sent it: "plugin:NAME|command".
    std::string full_name() const { return "plugin:" + plugin + "|" + command; }

    // Type-checked readers of the call's arguments. Each answers the value, or the text that
    // rejects the call, worded as the command surface words its own:
    //   invalid args `KEY` for command `plugin:NAME|command`: DETAIL
    // where DETAIL is "command plugin:NAME|command missing required key KEY" or the JSON
    // module's description of the misfit ("invalid type: integer `1`, expected a boolean").
    // An optional member that is absent or null answers nullopt (or the fallback).
    std::expected<const nlohmann::json*, std::string> value(std::string_view key) const;
    std::expected<std::string, std::string> string(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
    std::expected<bool, std::string> flag(std::string_view key, bool fallback) const;
    std::expected<std::int64_t, std::string> integer(std::string_view key) const;
    std::expected<std::int32_t, std::string> optional_i32(std::string_view key, std::int32_t fallback) const;
    std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
    // The misfit text for key (the prefix above + detail).
    std::string invalid(std::string_view key, std::string_view detail) const;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Runs on the main thread; must lead to exactly one reply.
    virtual void call(PluginCall call) = 0;
};

// What plug-ins reach of the running shell.
struct ShellServices {
    AppHandle app;
    std::string version;
    std::function<bool(std::string_view url)> opener_allows;  // the link opener's address scope
    std::function<bool(std::string_view path)> fs_allows;     // the file system's path scope
    std::function<GtkWindow*()> main_window;  // main thread only; may answer null
    // The updater's packaged settings: HTTPS addresses of the release manifest, and the
    // minisign public-key file (base64) that a downloaded package must be signed with.
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;
    // The shell's exit processing: every open store file written once more.
    std::function<void()> exit_processing;
    // The exit processing, then the end of the process with this status.
    std::function<void(int status)> exit;
};

std::unique_ptr<Plugin> make_store_plugin(ShellServices& services);
std::unique_ptr<Plugin> make_dialog_plugin(ShellServices& services);
std::unique_ptr<Plugin> make_process_plugin(ShellServices& services);
std::unique_ptr<Plugin> make_fs_plugin(ShellServices& services);
std::unique_ptr<Plugin> make_opener_plugin(ShellServices& services);
std::unique_ptr<Plugin> make_app_plugin(ShellServices& services);
std::unique_ptr<Plugin> make_updater_plugin(ShellServices& services);

}  // namespace forklume_lib::shell
