// Test support for code that uses the store files: a fresh per-user data folder for each
// test, file helpers, a log capture and a way to run a piece of a test in a child process
// (optionally as an unprivileged user, so permission checks apply even when tests run as root).
#pragma once

#include "platform/log/log.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// One folder per test process, removed when the process ends; readable by every user so a
// child that dropped its privileges can reach the folders inside.
inline const fs::path& process_root() {
    struct Root {
        fs::path path;
        Root() {
            std::string tmpl = (fs::temp_directory_path() / "fk-test-XXXXXX").string();
            if (!::mkdtemp(tmpl.data())) std::abort();
            path = tmpl;
            ::chmod(path.c_str(), 0755);
        }
        ~Root() {
            std::error_code ec;
            fs::permissions(path, fs::perms::all, ec);
            for (auto it = fs::recursive_directory_iterator(path, ec); it != fs::recursive_directory_iterator();
                 it.increment(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            fs::remove_all(path, ec);
        }
    };
    static Root root;
    return root.path;
}

// Points XDG_DATA_HOME at a new, empty folder. Store objects are registered by full path,
// so every DataHome sees its files read afresh.
class DataHome {
public:
    DataHome() {
        static int counter = 0;
        home_ = process_root() / ("home-" + std::to_string(++counter));
        fs::create_directories(home_);
        ::chmod(home_.c_str(), 0777);
        ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
    }
    const fs::path& home() const { return home_; }
    fs::path app_dir() const { return home_ / "com.forklume.app"; }
    fs::path file(std::string_view name) const { return app_dir() / std::string(name); }

private:
    fs::path home_;
};

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Collects log lines (without colour) for the life of the object.
class LogCapture {
public:
    explicit LogCapture(std::string filter = "trace") {
        forklume_lib::platform::log::Config c;
        c.filter = std::move(filter);
        c.no_color = "1";
        c.out = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
        forklume_lib::platform::log::install(std::move(c));
    }
    ~LogCapture() {
        forklume_lib::platform::log::Config c;
        c.filter = "off";
        c.out = [](std::string_view) {};
        forklume_lib::platform::log::install(std::move(c));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // The messages of the lines with this level ("ERROR", "WARN", "INFO", "DEBUG") and target.
    std::vector<std::string> messages(std::string_view level, std::string_view target) const {
        std::vector<std::string> out;
        const std::string field = std::string(5 - level.size(), ' ') + std::string(level);
        const std::string marker = " " + field + " " + std::string(target) + ": ";
        for (const auto& line : lines()) {
            const auto at = line.find(marker);
            if (at == std::string::npos) continue;
            std::string message = line.substr(at + marker.size());
            if (!message.empty() && message.back() == '\n') message.pop_back();
            out.push_back(std::move(message));
        }
        return out;
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines()) s += l;
        return s;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Runs fn in a child process and answers its exit status (0 when fn answered 0). The child
// reports its own complaints on standard error.
inline int in_child(const std::function<int()>& fn) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int rc = fn();
        std::fflush(nullptr);
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a child: gives up root (to "nobody"), so file permissions are enforced. Answers false on failure.
inline bool drop_root() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// In a child: makes the per-user data folder impossible to determine (no absolute
// XDG_DATA_HOME, an empty HOME, and a user the password database does not know).
// Needs root; answers false otherwise.
inline bool lose_the_data_folder() {
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "", 1);
    return ::geteuid() == 0 && ::setgroups(0, nullptr) == 0 && ::setgid(54321) == 0 && ::setuid(54321) == 0;
}

}  // namespace test_support
