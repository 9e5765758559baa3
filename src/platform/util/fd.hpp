// FileDescriptor: the one owner of an open file descriptor. It closes the descriptor when
// it goes, cannot be copied, and moves; every module that opens a file holds it this way.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace forklume_lib::platform::util {

class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes over fd (a negative value owns nothing).
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }

    // open(2) of path, retried on EINTR; the owner is empty (and errno says why) on failure.
    static FileDescriptor open(const char* path, int flags, mode_t mode = 0) noexcept {
        for (;;) {
            const int fd = ::open(path, flags, mode);
            if (fd >= 0 || errno != EINTR) return FileDescriptor(fd);
        }
    }
    // openat(2) relative to the folder dir.
    static FileDescriptor open_at(int dir, const char* path, int flags, mode_t mode = 0) noexcept {
        for (;;) {
            const int fd = ::openat(dir, path, flags, mode);
            if (fd >= 0 || errno != EINTR) return FileDescriptor(fd);
        }
    }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and holds fd instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and answers close(2)'s result (0, or -1 with errno set); for writers that
    // must know whether their data reached the file. Empty afterwards.
    int close() noexcept {
        if (fd_ < 0) return 0;
        return ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

}  // namespace forklume_lib::platform::util
