// Folder watcher benchmark, on one folder (bench/watch.sh uses the tree benchmark's
// 100,000-entry folder):
//  1. the time to start a watch (start_watcher_internal: ignore rules, every folder
//     walked and watched) beside `inotifywait -r` placing the same watches, runs
//     interleaved, medians compared;
//  2. the memory the watch holds in our process, per watched folder, beside the whole
//     resident size of inotifywait once its watches are established;
//  3. the callback's cost per event under a burst (handle_watch_event on one modify event
//     per file of the folder: one folder test, one matcher query, one map update) beside
//     the floor it cannot go under, one stat() of the same path.
//
// usage: bench_watch FOLDER [RUNS]
#include "services/watcher_service.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ws = forklume_lib::services::watcher_service;
namespace pw = forklume_lib::platform::watch;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long status_kib(const std::string& status_file, const std::string& key) {
    std::ifstream in(status_file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// The peer: inotifywait -r places its watches and says "Watches established." on stderr.
// Answers the seconds until then; rss_kib gets its resident size at that moment.
double run_inotifywait(const std::string& dir, long& rss_kib) {
    int err[2];
    if (::pipe(err) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"inotifywait", "-r", "-m", "-e", "modify,attrib,close_write,move,create,delete",
                                  dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto t0 = Clock::now();
    if (posix_spawnp(&pid, "inotifywait", &fa, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "inotifywait not found (apt-get install inotify-tools)\n");
        std::exit(1);
    }
    ::close(err[1]);
    std::string seen;
    char buf[4096];
    double took = -1;
    for (;;) {
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find("Watches established.") != std::string::npos) {
            took = seconds_since(t0);
            break;
        }
    }
    rss_kib = status_kib("/proc/" + std::to_string(pid) + "/status", "VmRSS");
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(err[0]);
    posix_spawn_file_actions_destroy(&fa);
    if (took < 0) {
        std::fprintf(stderr, "inotifywait failed: %s\n", seen.c_str());
        std::exit(1);
    }
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_watch FOLDER [RUNS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<std::string> files;
    std::size_t folders = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory()) ++folders;
        else if (it->is_regular_file()) files.push_back(it->path().string());
    }
    fmt::print("folder {}: {} entries, {} folders below the root\n", dir, files.size() + folders, folders);

    forklume_lib::AppHandle app;  // no event sink: emitted batches are dropped
    const forklume_lib::Window window("main", app);

    // 1. start time, interleaved with the peer.
    std::vector<double> ours, peer;
    long peer_rss = 0;
    std::size_t watches = 0;
    for (int r = 0; r < runs; ++r) {
        ws::WatcherState state;
        const auto t0 = Clock::now();
        if (auto started = ws::start_watcher_internal(window, dir, state); !started) {
            fmt::print(stderr, "start: {}\n", started.error());
            return 1;
        }
        ours.push_back(seconds_since(t0));
        watches = state.watcher->watch_count();
        state.watcher.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the old instance close
        peer.push_back(run_inotifywait(dir, peer_rss));
    }
    fmt::print("\n1. start a watch ({} watches)\n", watches);
    for (int r = 0; r < runs; ++r)
        fmt::print("   run {}: ours {:7.1f} ms   inotifywait -r {:7.1f} ms   ratio {:.2f}\n", r + 1, ours[r] * 1e3,
                   peer[r] * 1e3, ours[r] / peer[r]);
    fmt::print("   median: ours {:.1f} ms, inotifywait {:.1f} ms, ratio {:.2f}\n", median(ours) * 1e3,
               median(peer) * 1e3, median(ours) / median(peer));

    // 2. memory held by one watch in our process.
    {
        ::malloc_trim(0);
        const long rss0 = status_kib("/proc/self/status", "VmRSS");
        const auto heap0 = ::mallinfo2().uordblks;
        ws::WatcherState state;
        if (!ws::start_watcher_internal(window, dir, state)) return 1;
        const auto heap1 = ::mallinfo2().uordblks;
        const long rss1 = status_kib("/proc/self/status", "VmRSS");
        const double heap_kib = static_cast<double>(heap1 - heap0) / 1024.0;
        fmt::print("\n2. memory held: heap {:.0f} KiB ({:.0f} bytes per watched folder), RSS +{} KiB;"
                   " inotifywait's whole RSS {} KiB (ratio of our heap to it {:.2f})\n",
                   heap_kib, heap_kib * 1024.0 / static_cast<double>(watches), rss1 - rss0, peer_rss,
                   heap_kib / static_cast<double>(peer_rss));
    }

    // 3. the callback's cost per event: one modify event per file, all in one burst.
    {
        auto context = ws::make_watch_context(window, dir);
        if (!context) return 1;
        context.value()->interval = std::chrono::hours(1);  // the batch stays pending: no emit in the loop
        std::vector<double> cb, filter, floor;
        for (int r = 0; r < runs; ++r) {
            {
                std::lock_guard lock((*context)->holders->pending_mutex);
                (*context)->holders->pending_changes.clear();
            }
            auto t0 = Clock::now();
            for (const auto& f : files) ws::handle_watch_event(**context, pw::Event{pw::Kind::Modify, pw::Detail::Data, {f}});
            cb.push_back(seconds_since(t0) / static_cast<double>(files.size()));
            t0 = Clock::now();
            std::size_t kept = 0;
            for (const auto& f : files) kept += ws::keep_unignored_path(**context, f);
            filter.push_back(seconds_since(t0) / static_cast<double>(files.size()));
            t0 = Clock::now();
            std::size_t dirs = 0;
            for (const auto& f : files) {
                struct ::stat st{};
                dirs += ::stat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            floor.push_back(seconds_since(t0) / static_cast<double>(files.size()));
            if (dirs) std::fprintf(stderr, "unexpected folders\n");
        }
        std::size_t pending = 0;
        {
            std::lock_guard lock((*context)->holders->pending_mutex);
            pending = (*context)->holders->pending_changes.size();
        }
        fmt::print("\n3. callback per event over {} paths ({} kept): {:.0f} ns (of which the path filter {:.0f} ns);"
                   " one stat() {:.0f} ns; ratio {:.2f}\n",
                   files.size(), pending, median(cb) * 1e9, median(filter) * 1e9, median(floor) * 1e9,
                   median(cb) / median(floor));
    }
    return 0;
}
