// Start-up of the program: run() gives closed standard descriptors to /dev/null, installs
// logging, assembles the shell (plug-ins, shared state, start-up hook, invoke handler),
// builds the packaged context on a thread with an 8 MiB stack, and hands the main thread
// to the shell it is given (src/main.cpp gives it the GTK shell). setup_application is
// the start-up hook (token cache loaded and registered, background save started);
// cache_autosave_loop saves the token cache every CACHE_AUTOSAVE_INTERVAL for the life of
// the process.
#pragma once

#include "app/app.hpp"
#include "app/shell.hpp"
#include "config/packaged_config.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace forklume_lib {

inline constexpr std::chrono::nanoseconds CACHE_AUTOSAVE_INTERVAL = std::chrono::seconds(10);
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// A web-view shell: builds itself from the assembly and the packaged context and runs its
// event loop, ending the process when the last window closes. It answers only when it
// could not be built or started, with the reason.
using ShellRunner = std::function<std::string(ShellAssembly, const config::PackagedConfig&)>;

// The program: never returns. A fatal start-up error ends the process with status 101;
// a shell that cannot run is one ("running the application failed: " + its reason).
[[noreturn]] void run(const ShellRunner& run_shell);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file
// opened later (the display connection, a store file) takes one of them and receives
// what is written to standard output or standard error.
void open_closed_standard_descriptors();

struct SetupOptions {
    std::chrono::nanoseconds autosave_interval = CACHE_AUTOSAVE_INTERVAL;
};

// The start-up hook: loads the token cache on the calling thread, registers it as CacheState
// (a CacheState registered before stays), starts the background save; always succeeds.
std::expected<void, std::string> setup_application(const AppHandle& app, const SetupOptions& options = {});

// Saves the token cache after every interval until stop is requested: "Cache saved in
// background." at debug level, or "Failed to save cache in background: " + error at error
// level, target forklume_lib. The next wait starts after the save.
void cache_autosave_loop(AppHandle app, std::stop_token stop, std::chrono::nanoseconds interval);

// Stops and joins the background save that setup_application started for app (tests and
// the headless shell; the program never stops it).
void stop_cache_autosave(const AppHandle& app);

// Reports a fatal error as "thread 'NAME' panicked at FILE:LINE:COLUMN:" and the message on
// standard error and ends the process with status 101.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// Assembles a ShellAssembly step by step. Registering a type of state twice is fatal.
class AssemblyBuilder {
public:
    AssemblyBuilder& plugin(std::string name);
    template <class T>
    AssemblyBuilder& manage(std::shared_ptr<T> value, std::source_location where = std::source_location::current()) {
        if (!assembly_.app.manage<T>(std::move(value)))
            fatal("state for type '" + type_name(typeid(T)) + "' is already being managed", where);
        steps_.push_back("state " + type_name(typeid(T)));
        return *this;
    }
    AssemblyBuilder& setup(std::function<std::expected<void, std::string>(const AppHandle&)> hook);
    AssemblyBuilder& invoke_handler(std::function<bool(Invoke)> handler);

    // What was registered, in order: "plugin NAME" and "state TYPE".
    const std::vector<std::string>& steps() const { return steps_; }
    ShellAssembly build() { return std::move(assembly_); }

    static std::string type_name(const std::type_info& type);

private:
    ShellAssembly assembly_;
    std::vector<std::string> steps_;
};

// The program's assembly: the link opener, process control and updater plug-ins, an empty
// WatcherState, the dialog, file-system and key-value-store plug-ins; setup_application as
// the hook and dispatch_command as the handler. steps, when given, receives the builder's steps.
ShellAssembly assemble_shell(std::vector<std::string>* steps = nullptr);

// Runs build on a new thread named "app-context" with a stack of stack_size bytes and waits
// for it. Errors: "unable to create thread with 8MiB stack: " + the system's error, or, when
// build throws (reported on standard error as that thread's fatal error), "the generated
// application context failed during its creation".
std::expected<config::PackagedConfig, std::string> build_context_on_thread(
    std::function<config::PackagedConfig()> build, std::size_t stack_size = CONTEXT_THREAD_STACK);

}  // namespace forklume_lib
