// The small plug-ins: application version, file system (no path in scope), link opener
// and process control.
#include "platform/updater/updater.hpp"
#include "shell/plugin.hpp"
#include "shell/rules.hpp"

#include <gio/gio.h>

#include <string>

namespace forklume_lib::shell {

namespace {

class AppPlugin final : public Plugin {
public:
    explicit AppPlugin(ShellServices& services) : services_(services) {}
    std::string_view name() const override { return "app"; }
    void call(PluginCall call) override {
        if (call.command == "version") return call.resolve(services_.version);
        call.reject("app." + call.command + " is not a command of the application plug-in");
    }

private:
    ShellServices& services_;
};

// Granted to the page, but its scope holds no path: every call is refused.
// This program's scope allows no path, so every call ends in the refusal.
class FsPlugin final : public Plugin {
public:
    explicit FsPlugin(ShellServices& services) : services_(services) {}
    std::string_view name() const override { return "fs"; }
    void call(PluginCall call) override {
        const auto path = call.optional_string("path");
        if (!path) return call.reject(path.error());
        if (!*path || !services_.fs_allows || !services_.fs_allows(**path))
            return call.reject("forbidden path: " + path->value_or("(none)") +
                               " (the file system scope allows no path)");
        call.reject("fs." + call.command + " is not available in this build");
    }

private:
    ShellServices& services_;
};

class OpenerPlugin final : public Plugin {
public:
    explicit OpenerPlugin(ShellServices& services) : services_(services) {}
    std::string_view name() const override { return "opener"; }
    void call(PluginCall call) override {
        if (call.command != "open_url")
            return call.reject("opener." + call.command + " is not a command of the link opener");
        const auto url = call.string("url");
        if (!url) return call.reject(url.error());
        // Both the scope of the permission set and our own rule must let the address through.
        const bool in_scope = services_.opener_allows ? services_.opener_allows(*url) : true;
        if (!in_scope || !opener_allows(*url)) return call.reject("Not allowed to open url " + *url);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "no handler";
            g_clear_error(&error);
            return call.reject("Failed to open " + *url + ": " + text);
        }
        call.resolve(nullptr);
    }

private:
    ShellServices& services_;
};

class ProcessPlugin final : public Plugin {
public:
    explicit ProcessPlugin(ShellServices& services) : services_(services) {
        // Recorded before an update can replace the executable.
        (void)platform::updater::executable_path();
    }
    std::string_view name() const override { return "process"; }
    void call(PluginCall call) override {
        if (call.command == "exit") {
            const auto code = call.optional_i32("code", 0);
            if (!code) return call.reject(code.error());
            call.resolve(nullptr);
            return services_.exit(*code);
        }
        if (call.command == "restart") return restart(call);
        call.reject("process." + call.command + " is not a command of process control");
    }

private:
    // Saves every store file as the exit does, then replaces the process with the program's
    // executable (the installed one after an update) with the same arguments. Answered only
    // when that fails: the new program takes over otherwise.
    void restart(const PluginCall& call) {
        services_.exit_processing();
        call.reject(platform::updater::exec_self());
    }

    ShellServices& services_;
};

}  // namespace

std::unique_ptr<Plugin> make_app_plugin(ShellServices& services) { return std::make_unique<AppPlugin>(services); }
std::unique_ptr<Plugin> make_fs_plugin(ShellServices& services) { return std::make_unique<FsPlugin>(services); }
std::unique_ptr<Plugin> make_opener_plugin(ShellServices& services) {
    return std::make_unique<OpenerPlugin>(services);
}
std::unique_ptr<Plugin> make_process_plugin(ShellServices& services) {
    return std::make_unique<ProcessPlugin>(services);
}

}  // namespace forklume_lib::shell
