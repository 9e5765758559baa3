// Test helpers for the X clipboard: read and write a selection through xclip (another
// process, as a user's paste would be), and a lock that keeps test processes sharing
// one X server from using the clipboard at the same time.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace forklume_test {

inline bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// The selection's text as another program reads it, byte for byte.
inline std::string xclip_read(const std::string& selection = "clipboard") {
    const std::string command = "xclip -o -selection " + selection + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run xclip");
    std::string text;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    ::pclose(pipe);
    return text;
}

// Makes xclip (another process) the owner of the selection with text; it serves the text
// once (then exits) or until some program takes the selection.
inline void xclip_write(const std::string& text, const std::string& selection = "clipboard") {
    const std::string command = "xclip -i -loops 1 -selection " + selection + " >/dev/null 2>&1";
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) throw std::runtime_error("cannot run xclip");
    std::fwrite(text.data(), 1, text.size(), pipe);
    ::pclose(pipe);  // xclip owns the selection before its parent process exits
}

// Held for a test's whole run: one test process at a time uses the display's clipboard.
// A child process of the holder (a death test's) counts as holding it too.
class ClipboardLock {
public:
    ClipboardLock() {
        if (std::getenv("FORKLUME_TEST_CLIPBOARD_LOCKED") != nullptr) return;
        std::string name = "/tmp/forklume-test-clipboard";
        for (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0'; ++d)
            name += (*d == '/' ? '_' : *d);
        fd_ = ::open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0) ::setenv("FORKLUME_TEST_CLIPBOARD_LOCKED", "1", 1);
    }
    ~ClipboardLock() {
        if (fd_ < 0) return;
        ::unsetenv("FORKLUME_TEST_CLIPBOARD_LOCKED");
        ::close(fd_);
    }
    ClipboardLock(const ClipboardLock&) = delete;
    ClipboardLock& operator=(const ClipboardLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace forklume_test
