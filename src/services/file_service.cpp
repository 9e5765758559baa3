#include "services/file_service.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <system_error>

namespace forklume_lib::services::file_service {

namespace gi = platform::gitignore;

std::expected<gi::Gitignore, std::string> build_ignore_list(const std::filesystem::path& root) {
    gi::GitignoreBuilder builder(root);
    const auto gitignore = root / ".gitignore";
    std::error_code ec;
    if (std::filesystem::exists(gitignore, ec)) {
        if (auto problem = builder.add(gitignore)) {
            const std::string line = fmt::format("Warning: Failed to parse .gitignore: {}\n", *problem);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
    std::string_view rest = DEFAULT_IGNORE_PATTERNS;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (auto added = builder.add_line(line); !added) return std::unexpected(added.error());
    }
    return builder.build();
}

// ---- export text and clipboard ----

}  // namespace forklume_lib::services::file_service
