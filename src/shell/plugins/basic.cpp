// The small plug-ins: application version, file system (no path in scope), link opener,
// process control and the updater's place holder.
#include "shell/plugin.hpp"
#include "shell/rules.hpp"

#include <gio/gio.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <spawn.h>
#include <unistd.h>

extern char** environ;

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
        const auto* path = string_arg(call.args, "path");
        if (!path || !services_.fs_allows || !services_.fs_allows(*path))
            return call.reject("forbidden path: " + (path ? *path : std::string("(none)")) +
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
        const auto* url = string_arg(call.args, "url");
        if (!url) return call.reject("open_url needs a url");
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

// The running executable's path and arguments, as the kernel recorded them at start.
std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return args;
}

class ProcessPlugin final : public Plugin {
public:
    explicit ProcessPlugin(ShellServices& services) : services_(services) {}
    std::string_view name() const override { return "process"; }
    void call(PluginCall call) override {
        if (call.command == "exit") {
            const auto code = call.args.is_object() ? call.args.value("code", 0) : 0;
            call.resolve(nullptr);
            return services_.exit(code);
        }
        if (call.command == "restart") return restart(call);
        call.reject("process." + call.command + " is not a command of process control");
    }

private:
    // Saves the stores (the exit processing), starts the same executable again with the
    // same arguments, and ends this process.
    void restart(const PluginCall& call) {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return call.reject("Failed to restart: the executable's path is unknown");
        exe[n] = '\0';
        auto args = own_command_line();
        if (args.empty()) args.push_back(exe);
        call.resolve(nullptr);
        services_.exit_processing();
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        posix_spawn(&pid, exe, nullptr, nullptr, argv.data(), environ);
        services_.exit(0);
    }

    ShellServices& services_;
};

class UpdaterPlugin final : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
    void call(PluginCall call) override { call.reject("The updater is not available in this build"); }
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
std::unique_ptr<Plugin> make_updater_plugin(ShellServices&) { return std::make_unique<UpdaterPlugin>(); }

}  // namespace forklume_lib::shell
