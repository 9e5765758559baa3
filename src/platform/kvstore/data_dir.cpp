/*
 * Finds the per-user folder that holds the store files: an absolute $XDG_DATA_HOME, else the home
 * folder from $HOME or the password database.
 */
#include "platform/kvstore/kvstore.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace forklume_lib::platform::kvstore {

std::expected<std::filesystem::path, std::string> app_data_dir() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // An empty or relative $XDG_DATA_HOME is ignored, so the home folder decides.
    if (xdg && *xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        std::filesystem::path home;
        if (const char* h = std::getenv("HOME"); h && *h) {
            home = h;
        } else {
            // When sysconf gives no limit (-1), a 16384-byte buffer is used instead.
            long size = sysconf(_SC_GETPW_R_SIZE_MAX);
            std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
            passwd pw{};
            passwd* result = nullptr;
            if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
                home = result->pw_dir;
        }
        // open_store reports this failure as its unknown-path error.
        if (home.empty()) return std::unexpected(std::string("unknown path"));
        base = home / ".local" / "share";
    }
    return base / APP_IDENTIFIER;
}

}  // namespace forklume_lib::platform::kvstore
