// Installing a verified executable over the running one, and the restart into it.
#include "platform/updater/updater.hpp"

#include "platform/util/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Passed to execve so the restarted program keeps this process's environment.
extern char** environ;

namespace forklume_lib::platform::updater {

namespace {

// Held by install() while it works and by exec_self() from then on, so a restart never cuts an
// installation short (and never leaves its half-written file behind).
std::mutex install_mutex;

// Builds the uniform install error from what, the quoted path and the text for errnum.
std::string failed(std::string_view what, const std::filesystem::path& path, int errnum) {
    return fmt::format("Failed to install the update: {} {}: {}", what, util::quoted(path.string()),
                       util::os_error_text(errnum));
}

// Removes the new file unless it was renamed into place.
struct TempFile {
    std::filesystem::path path;
    // The destructor closes it if still open; it is set to -1 after a manual close so it is not
    // closed twice.
    int fd = -1;
    bool keep = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

// Loops over partial writes and retries after EINTR; a zero-byte write ends with false, and the
// caller then reports EIO when errno is 0.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Marks every descriptor above 2 close-on-exec.
void close_on_exec_above_stderr() {
#ifdef CLOSE_RANGE_CLOEXEC
    // close_range marks the whole range at once where available; otherwise each descriptor listed
    // in /proc/self/fd is marked, skipping the directory's own descriptor.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        }
        ::closedir(dir);
    }
}

}  // namespace

// Replaces target by rename: the bytes go to a hidden temp file in the same folder, take target's
// permission bits, are flushed, and then replace target. Any failure before the rename leaves
// target untouched, and the TempFile destructor removes the temp file.
std::expected<void, std::string> install(std::span<const std::uint8_t> bytes, const std::filesystem::path& target) {
    std::lock_guard lock(install_mutex);
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) return std::unexpected(failed("cannot read", target, errno));
    if (!S_ISREG(old.st_mode))
        return std::unexpected(
            fmt::format("Failed to install the update: {} is not a regular file", util::quoted(target.string())));
    // A bare file name has an empty parent; "." gives open and the messages a folder to name.
    const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();

    TempFile temp;
    // mkostemp replaces the six X's in pattern in place, so pattern then holds the real temp file
    // name.
    std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
    temp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (temp.fd < 0) return std::unexpected(failed("cannot write a new file in", folder, errno));
    temp.path = pattern;
    if (!write_all(temp.fd, bytes)) return std::unexpected(failed("cannot write", temp.path, errno ? errno : EIO));
    // Only the permission bits (07777) are copied, so the new file stays as executable as the old
    // one.
    if (::fchmod(temp.fd, old.st_mode & 07777) != 0)
        return std::unexpected(failed("cannot set the permissions of", temp.path, errno));
    // The data reaches the disk before the rename, so target never names a file whose contents are
    // still unwritten.
    if (::fsync(temp.fd) != 0) return std::unexpected(failed("cannot flush", temp.path, errno));
    // close can report a delayed write error, so its result is checked; fd is cleared either way
    // so the destructor does not close it again.
    if (::close(temp.fd) != 0) {
        temp.fd = -1;
        return std::unexpected(failed("cannot close", temp.path, errno));
    }
    temp.fd = -1;
    if (::rename(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(failed("cannot replace", target, errno));
    // From here the file is target itself and must not be unlinked.
    temp.keep = true;
    // The rename reaches the disk with the folder.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Resolved from /proc/self/exe once, on the first call; an unreadable link gives an empty path,
// which exec_self reports.
const std::filesystem::path& executable_path() {
    static const std::filesystem::path path = [] {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        return n > 0 ? std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)))
                     : std::filesystem::path();
    }();
    return path;
}

// Replaces the process with the program at executable_path, reusing the arguments from
// /proc/self/cmdline; "prog\0--x\0" splits into prog and --x. It returns only when execve fails,
// and then returns the message.
std::string exec_self() {
    const auto& exe = executable_path();
    if (exe.empty()) return "Failed to restart: the program's executable is unknown";
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < all.size();) {
        const auto end = all.find('\0', start);
        args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // With no arguments read, argv[0] falls back to the executable's path.
    if (args.empty()) args.push_back(exe.string());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::lock_guard lock(install_mutex);  // an installation under way ends first
    // Buffered output would be lost at execve, so it is written out first.
    std::fflush(stdout);
    std::fflush(stderr);
    // Descriptors beyond the standard three would otherwise stay open in the new program.
    close_on_exec_above_stderr();
    ::execve(exe.c_str(), argv.data(), environ);
    return fmt::format("Failed to restart: cannot start {}: {}", util::quoted(exe.string()),
                       util::os_error_text(errno));
}

}  // namespace forklume_lib::platform::updater
