// Start-up: the assembly's order, fatal errors, the context thread, the start-up hook and
// the background save of the token cache.
#include "lib/headless.hpp"
#include "lib/lib.hpp"
#include "lib/workspace.hpp"
#include "platform/log/log.hpp"
#include "services/cache_service.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace forklume_lib;
using namespace std::chrono_literals;
namespace cache = services::cache_service;

// Checks the order in which assemble_shell registers things. WatcherState is managed during
// assembly, but CacheState is not, and both the setup hook and the invoke handler are set.
TEST(Startup, AssemblyOrder) {
    std::vector<std::string> steps;
    // Passing &steps makes assemble_shell append one label for each plugin or state it registers,
    // in the order it registers them.
    const auto assembly = assemble_shell(&steps);
    EXPECT_EQ(steps, (std::vector<std::string>{"plugin opener", "plugin process", "plugin updater",
                                               "state forklume_lib::services::watcher_service::WatcherState",
                                               "plugin dialog", "plugin fs", "plugin store"}));
    EXPECT_EQ(assembly.plugins, (std::vector<std::string>{"opener", "process", "updater", "dialog", "fs", "store"}));
    EXPECT_TRUE(assembly.app.try_state<WatcherState>());
    EXPECT_FALSE(assembly.app.try_state<cache::CacheState>());  // registered by the hook, later
    EXPECT_TRUE(assembly.setup);
    EXPECT_TRUE(assembly.invoke_handler);
}

// Managing a second value of the same type (int here) on one AssemblyBuilder ends the process with
// status 101. The panic-style message names this file with a line and column, then the duplicate
// type.
TEST(StartupDeathTest, SecondRegistrationDuringAssemblyIsFatal) {
    EXPECT_EXIT(
        {
            AssemblyBuilder b;
            b.manage(std::make_shared<int>(1));
            b.manage(std::make_shared<int>(2));
        },
        ::testing::ExitedWithCode(101),
        "thread 'main' panicked at tests/lib/test_startup.cpp:[0-9]+:[0-9]+:\nstate for type 'int' is already being managed");
}

// The closure runs on the thread that build_context_on_thread creates. It reads that thread's
// stack size and name through pthread calls, and the config it returns must come back through r.
TEST(Startup, ContextThreadHasItsStackAndName) {
    std::size_t stack = 0;
    std::string name;
    const auto r = build_context_on_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        config::PackagedConfig c;
        c.product_name = "built there";
        return c;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->product_name, "built there");
    // The check is "at least" rather than "equal", so a larger stack reported by the thread still
    // passes.
    EXPECT_GE(stack, CONTEXT_THREAD_STACK);
    EXPECT_EQ(name, "app-context");
}

// There are two failure paths. A stack of 1 << 60 bytes makes thread creation fail, which yields
// an error with a fixed prefix and an OS-error suffix. A throw inside the closure becomes an error
// value instead of propagating.
TEST(Startup, ContextFailures) {
    // a stack no system can give: the thread cannot be created
    const auto no_thread = build_context_on_thread([] { return config::PackagedConfig{}; }, std::size_t{1} << 60);
    ASSERT_FALSE(no_thread);
    EXPECT_TRUE(no_thread.error().starts_with("unable to create thread with 8MiB stack: ")) << no_thread.error();
    EXPECT_TRUE(no_thread.error().ends_with(")")) << no_thread.error();  // "... (os error N)"

    ::testing::internal::CaptureStderr();
    const auto thrown = build_context_on_thread([]() -> config::PackagedConfig { throw std::runtime_error("bad"); });
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "the generated application context failed during its creation");
    EXPECT_TRUE(std::regex_search(err, std::regex("thread 'app-context' panicked at src/lib/startup.cpp:[0-9]+:[0-9]+:\nbad\n")))
        << err;
}

// Passing the creation error to fatal ends the process with status 101, and the message carries
// the same prefix as the returned error.
TEST(StartupDeathTest, ContextThreadThatCannotStartExits101) {
    EXPECT_EXIT(
        {
            auto r = build_context_on_thread([] { return config::PackagedConfig{}; }, std::size_t{1} << 60);
            if (!r) fatal(r.error());
        },
        ::testing::ExitedWithCode(101), "unable to create thread with 8MiB stack: ");
}

// This runs inside EXPECT_EXIT's child process because it closes the process's own descriptors.
// Each descriptor's target is read through its /proc/self/fd symlink. The later open must get a
// number above 2, which shows that 0 and 2 were filled. std::_Exit reports the verdict as the exit
// status because stderr now points to /dev/null.
TEST(StartupDeathTest, ClosedStandardDescriptorsGoToDevNull) {
    // fd 0 and 2 closed, 1 open on a file of its own: only the closed ones are given /dev/null.
    EXPECT_EXIT(
        {
            const auto kept = fs::temp_directory_path() / fmt::format("fk-fd-{}", ::getpid());
            const int file = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(file, 1);
            ::close(file);
            ::close(0);
            ::close(2);
            open_closed_standard_descriptors();
            const int later = ::open(kept.c_str(), O_RDONLY);  // takes no standard descriptor
            const auto target = [](int fd) { return fs::read_symlink(fmt::format("/proc/self/fd/{}", fd)).string(); };
            const bool ok = target(0) == "/dev/null" && target(1) == kept.string() && target(2) == "/dev/null" &&
                            later > 2 && (::fcntl(0, F_GETFL) & O_ACCMODE) == O_RDONLY &&
                            (::fcntl(2, F_GETFL) & O_ACCMODE) == O_WRONLY;
            fs::remove(kept);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The program started where no display can be opened: the one fatal-error form, status 101.
TEST(Program, WithoutADisplayStopsInTheFatalForm) {
    // XDG_DATA_HOME points to this per-pid folder, so the program run never touches the user's
    // real data folder.
    const auto home = fs::temp_directory_path() / fmt::format("fk-nodisplay-{}", ::getpid());
    fs::create_directories(home);
    // env -u removes both display variables. "2>&1 >/dev/null" is applied left to right: stderr
    // first goes to the pipe, then stdout alone is discarded, so the pipe carries only stderr.
    const auto command = fmt::format("env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='{}' '{}/forklume' 2>&1 >/dev/null",
                                     home.string(), FORKLUME_BINARY_DIR);
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string err;
    char buf[4096];
    // Reading continues until fread returns 0 at end of stream, so the whole stderr is collected
    // before pclose waits for the child.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) err.append(buf, n);
    // pclose returns a wait status, which is decoded with WIFEXITED and WEXITSTATUS below.
    const int status = ::pclose(pipe);
    fs::remove_all(home);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    // regex_match must cover the whole output, so any extra stderr line fails the test.
    EXPECT_TRUE(std::regex_match(err, std::regex("thread 'main' panicked at src/lib/startup.cpp:[0-9]+:[0-9]+:\n"
                                                 "running the application failed: cannot open the display\n")))
        << err;
}

namespace {

// Collects every formatted log line through the installed out callback. The mutex is needed
// because the background save thread writes lines while the test thread reads them.
struct LogCapture {
    std::mutex m;
    std::vector<std::string> lines;
    void install(std::optional<std::string> filter) {
        platform::log::Config c;
        c.filter = std::move(filter);
        c.no_color = "1";
        c.out = [this](std::string_view l) {
            std::lock_guard g(m);
            lines.emplace_back(l);
        };
        platform::log::install(std::move(c));
    }
    // Counts the lines ending in tail; each bool adds 0 or 1.
    int count(std::string_view tail) {
        std::lock_guard g(m);
        int n = 0;
        for (const auto& l : lines) n += l.ends_with(tail);
        return n;
    }
    // Compares the twelve characters starting at offset 34 of each line with "forklume_lib". One
    // mismatching line is enough to return true.
    bool any_target_outside_lib() {
        std::lock_guard g(m);
        for (const auto& l : lines)
            if (l.substr(34, 12) != "forklume_lib") return true;
        return false;
    }
};

// Gives each test a fresh data folder named by pid and a counter, so tests in one process never
// share a cache file. XDG_DATA_HOME is process-wide and is set before setup_application runs.
class Hook : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / fmt::format("fk-startup-{}-{}", ::getpid(), counter_++);
        fs::create_directories(root_);
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }
    static inline int counter_ = 0;
    fs::path root_;
};

// Polls up to 500 times, 10 ms apart (about 5 s). It then returns one final check, so a condition
// met during the last sleep still counts.
bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

}  // namespace

// With no CacheState, the hook registers the loaded one. With one already managed, the pointer
// stays the same object. Each app's autosave is stopped before its handle leaves scope.
TEST_F(Hook, RegistersTheLoadedCacheUnlessOneIsThere) {
    AppHandle app;
    // A one-hour interval keeps background saves from running during this test.
    ASSERT_TRUE(setup_application(app, {std::chrono::hours(1)}));
    EXPECT_TRUE(app.try_state<cache::CacheState>());
    stop_cache_autosave(app);

    AppHandle earlier;
    cache::CacheMap map(cache::CACHE_CAPACITY);
    map.put("/kept", cache::CacheEntry{"/kept", 1, 2});
    auto mine = std::make_shared<cache::CacheState>(std::move(map));
    earlier.manage(mine);
    ASSERT_TRUE(setup_application(earlier, {std::chrono::hours(1)}));
    EXPECT_EQ(earlier.try_state<cache::CacheState>(), mine);
    stop_cache_autosave(earlier);
}

// With a 20 ms interval, three debug lines show repeated saves. After stopping, the cache file
// must exist under the fixture's folder.
TEST_F(Hook, BackgroundSaveWithDebugFilter) {
    LogCapture log;
    log.install("forklume_lib=debug");
    AppHandle app;
    ASSERT_TRUE(setup_application(app, {20ms}));
    EXPECT_TRUE(wait_for([&] { return log.count(" DEBUG forklume_lib: Cache saved in background.\n") >= 3; }));
    stop_cache_autosave(app);
    EXPECT_TRUE(fs::exists(root_ / "com.forklume.app" / "cache.dat"));
    EXPECT_FALSE(log.any_target_outside_lib());  // the cache service's own lines are filtered out
}

// Replacing the data folder with a regular file makes every save fail. Two ERROR lines show the
// failure is logged on each attempt.
TEST_F(Hook, BackgroundSaveLinesWithDefaultFilter) {
    LogCapture log;
    log.install(std::nullopt);
    // the data folder is a file, so every save fails
    fs::remove_all(root_);
    std::ofstream(root_) << "not a folder";
    AppHandle app;
    ASSERT_TRUE(setup_application(app, {20ms}));
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard g(log.m);
        int n = 0;
        for (const auto& l : log.lines) n += l.find("ERROR forklume_lib: Failed to save cache in background: ") != std::string::npos;
        return n >= 2;
    }));
    stop_cache_autosave(app);
    EXPECT_EQ(log.count("Cache saved in background.\n"), 0);  // a debug line, filtered out by default
}

// The setup hook is swapped for one with a 20 ms interval, so saves start with the shell. Leaving
// the inner scope destroys the shell.
TEST_F(Hook, AutosaveIsStoppedWithTheHeadlessShell) {
    LogCapture log;
    log.install("forklume_lib=debug");
    constexpr std::string_view saved = "Cache saved in background.\n";
    auto assembly = assemble_shell();
    assembly.setup = [](const AppHandle& app) { return setup_application(app, {20ms}); };
    {
        HeadlessShell shell(std::move(assembly));
        ASSERT_TRUE(shell.start());
        ASSERT_TRUE(wait_for([&] { return log.count(saved) >= 2; }));  // it runs while the shell lives
    }
    // ... and not after: fifteen intervals later, no save more
    const int when_gone = log.count(saved);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.count(saved), when_gone);
}
