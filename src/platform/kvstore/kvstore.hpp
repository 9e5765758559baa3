// The JSON key-value store behind "cache.dat", "settings.dat" and "workspaces.json".
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace forklume_lib::platform::kvstore {

inline constexpr const char* APP_IDENTIFIER = "com.forklume.app";

// The per-user data folder: $XDG_DATA_HOME when absolute, else $HOME/.local/share,
// else the password database's home + /.local/share; then "com.forklume.app".
std::expected<std::filesystem::path, std::string> app_data_dir();

}  // namespace forklume_lib::platform::kvstore
