// Helpers shared by the watcher tests: a temporary folder, file writes, and running a
// scenario in a child process whose own user namespace has a small inotify watch limit.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

namespace watch_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "fk-watch-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& text = "x\n") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Moves this process into a user namespace of its own whose inotify limits are `watches`
// watches and `instances` inotify instances. Needs a single-threaded process: the statement
// of a "threadsafe" death test.
inline bool enter_watch_limit(long watches, long instances = 128) {
    if (::unshare(CLONE_NEWUSER) != 0) return false;
    for (const auto& [file, value] : {std::pair{"/proc/sys/user/max_inotify_watches", watches},
                                      std::pair{"/proc/sys/user/max_inotify_instances", instances}}) {
        FILE* f = std::fopen(file, "w");
        if (!f) return false;
        std::fprintf(f, "%ld\n", value);
        if (std::fclose(f) != 0) return false;
    }
    return true;
}

// Whether enter_watch_limit can work here (tried in a forked child).
inline bool watch_limits_available() {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(enter_watch_limit(100) ? 0 : 1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ends a death-test child: exit 0 when outcome is empty, else prints it and exits 1.
[[noreturn]] inline void exit_with(const std::string& outcome) {
    if (!outcome.empty()) {
        std::fprintf(stderr, "%s\n", outcome.c_str());
        std::fflush(stderr);
    }
    std::_Exit(outcome.empty() ? 0 : 1);
}

}  // namespace watch_support
