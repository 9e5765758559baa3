/*
 * Carries out start-up: fatal reporting in a thread-panic format with exit status 101, the
 * assembly builder and the program's assembly, the context build on a large-stack thread, and the
 * token-cache autosave. run fixes the order: standard descriptors, logging, assembly, context,
 * then the shell. setup_application registers the cache and a CacheAutosave record in the state
 * registry. stop_cache_autosave later finds that record to stop and join its thread.
 */
#include "lib/lib.hpp"

#include "lib/commands.hpp"
#include "lib/workspace.hpp"
#include "platform/log/log.hpp"
#include "platform/util/text.hpp"
#include "services/cache_service.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace forklume_lib {

namespace {

namespace log = platform::log;
namespace cache = services::cache_service;

constexpr std::string_view TARGET = "forklume_lib";

// The background save started by setup_application; held in the state registry.
struct CacheAutosave {
    // Guards thread, so that stop_cache_autosave cannot join it while setup_application is still
    // assigning it.
    std::mutex mutex;
    std::jthread thread;
};

std::string current_thread_name() {
    // A thread whose kernel id equals the process id is the initial thread, reported as "main".
    if (::syscall(SYS_gettid) == ::getpid()) return "main";
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || !name[0]) return "<unnamed>";
    return name;
}

// The source position as a path inside the repository when it is one.
std::string_view source_file(const std::source_location& where) {
    constexpr std::string_view self = __FILE__, own = "src/lib/startup.cpp";
    // root is this file's compiled path minus its repository part; for example
    // /build/repo/src/lib/startup.cpp gives /build/repo/, so /build/repo/src/a.cpp is printed as
    // src/a.cpp. root stays empty when the suffix does not match.
    const std::string_view root = self.ends_with(own) ? self.substr(0, self.size() - own.size()) : "";
    std::string_view file = where.file_name();
    if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
    return file;
}

void report_fatal(std::string_view message, const std::source_location& where) {
    const auto text = fmt::format("thread '{}' panicked at {}:{}:{}:\n{}\n", current_thread_name(),
                                  source_file(where), where.line(), where.column(), message);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

[[noreturn]] void fatal(std::string_view message, std::source_location where) {
    report_fatal(message, where);
    // _Exit skips destructors and exit handlers, so standard output is flushed by hand first.
    std::fflush(stdout);
    std::_Exit(101);
}

std::string AssemblyBuilder::type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // Falls back to the raw name when demangling fails; freeing a null pointer is harmless.
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}

AssemblyBuilder& AssemblyBuilder::plugin(std::string name) {
    steps_.push_back("plugin " + name);
    assembly_.plugins.push_back(std::move(name));
    return *this;
}

AssemblyBuilder& AssemblyBuilder::setup(std::function<std::expected<void, std::string>(const AppHandle&)> hook) {
    assembly_.setup = std::move(hook);
    return *this;
}

AssemblyBuilder& AssemblyBuilder::invoke_handler(std::function<bool(Invoke)> handler) {
    assembly_.invoke_handler = std::move(handler);
    return *this;
}

ShellAssembly assemble_shell(std::vector<std::string>* steps) {
    AssemblyBuilder builder;
    builder.plugin("opener").plugin("process").plugin("updater");
    // WatcherState is registered between the updater and dialog plug-ins, and steps lists it in
    // that place.
    builder.manage(std::make_shared<WatcherState>());
    builder.plugin("dialog").plugin("fs").plugin("store");
    builder.setup([](const AppHandle& app) { return setup_application(app); });
    builder.invoke_handler(dispatch_command);
    if (steps) *steps = builder.steps();
    return builder.build();
}

std::expected<config::PackagedConfig, std::string> build_context_on_thread(
    std::function<config::PackagedConfig()> build, std::size_t stack_size) {
    struct Job {
        std::function<config::PackagedConfig()> build;
        std::optional<config::PackagedConfig> result;
    } job{std::move(build), std::nullopt};

    const auto cannot_start = [](int err) {
        return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", platform::util::os_error_text(err)));
    };
    pthread_attr_t attr;
    if (const int err = pthread_attr_init(&attr)) return cannot_start(err);
    // Every failure after pthread_attr_init destroys attr before returning.
    if (const int err = pthread_attr_setstacksize(&attr, stack_size)) {
        pthread_attr_destroy(&attr);
        return cannot_start(err);
    }
    pthread_t thread;
    const int err = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* job = static_cast<Job*>(p);
            pthread_setname_np(pthread_self(), "app-context");
            try {
                // An exception leaves result empty, and after the join that empty result becomes
                // the creation-failure error.
                job->result = job->build();
            } catch (const std::exception& e) {
                report_fatal(e.what(), std::source_location::current());
            } catch (...) {
                report_fatal("unknown exception", std::source_location::current());
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    // The thread was never created, so there is nothing to join.
    if (err) return cannot_start(err);
    pthread_join(thread, nullptr);
    if (!job.result) return std::unexpected(std::string("the generated application context failed during its creation"));
    return std::move(*job.result);
}

void cache_autosave_loop(AppHandle app, std::stop_token stop, std::chrono::nanoseconds interval) {
    // Looked up once; the loop holds the shared pointer for as long as it runs.
    const auto state = app.try_state<cache::CacheState>();
    if (!state) {
        // Reported in the fatal format, but the process goes on and only this loop ends.
        report_fatal("state not managed: CacheState", std::source_location::current());
        return;
    }
    std::mutex m;
    std::condition_variable_any wake;
    while (true) {
        {
            std::unique_lock lock(m);
            // The predicate is always false, so only the interval running out or a stop request
            // ends the wait, and both return false; hence the explicit stop check. With 10 s, the
            // first save is at 10 s and each later one 10 s after the previous save ends.
            if (wake.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) return;
        }
        if (auto saved = cache::save_cache(*state))
            log::debug(TARGET, "Cache saved in background.");
        else
            log::error(TARGET, "Failed to save cache in background: {}", saved.error());
    }
}

std::expected<void, std::string> setup_application(const AppHandle& app, const SetupOptions& options) {
    AppHandle handle = app;
    // manage's result is ignored: a CacheState registered before stays, and the freshly loaded
    // cache is discarded.
    app.manage(std::make_shared<cache::CacheState>(cache::load_cache()));
    auto autosave = std::make_shared<CacheAutosave>();
    // Only the first registration of CacheAutosave starts a thread, so running the hook twice does
    // not start a second saver.
    if (app.manage(autosave)) {
        std::lock_guard lock(autosave->mutex);
        autosave->thread = std::jthread([handle, interval = options.autosave_interval](std::stop_token stop) {
            pthread_setname_np(pthread_self(), "cache-autosave");
            cache_autosave_loop(handle, std::move(stop), interval);
        });
    }
    return {};
}

void stop_cache_autosave(const AppHandle& app) {
    const auto autosave = app.try_state<CacheAutosave>();
    if (!autosave) return;
    std::lock_guard lock(autosave->mutex);
    autosave->thread.request_stop();
    // Joining from the autosave thread itself would deadlock, so in that case it only requests the
    // stop.
    if (autosave->thread.joinable() && autosave->thread.get_id() != std::this_thread::get_id())
        autosave->thread.join();
}

void open_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means closed; an open descriptor, or any other error, is left alone.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() answers the lowest free descriptor, which is fd: the ones below are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // If the descriptor that opened is not fd, it is moved onto fd; a failed open leaves fd
        // closed.
        if (opened != fd && opened >= 0) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

[[noreturn]] void run(const ShellRunner& run_shell) {
    open_closed_standard_descriptors();
    log::install();
    ShellAssembly assembly = assemble_shell();
    // A configuration that fails its checks is a fatal error of the context thread: reported
    // there, then start-up stops with exit status 101.
    auto context = build_context_on_thread([] {
        auto built = config::try_build_app_context();
        // The error becomes an exception so that the context thread reports it as its own fatal
        // error.
        if (!built) throw std::runtime_error(built.error());
        return std::move(*built);
    });
    if (!context) fatal(context.error());
    // run_shell returns only with a reason for failing, so reaching this line always ends the
    // process with 101.
    fatal("running the application failed: " + run_shell(std::move(assembly), *context));
}

}  // namespace forklume_lib
