// file_service: the ignore matcher of a workspace (built-in patterns and the root's
// ".gitignore"), the binary-file test, the export text and its copy to the clipboard.
#pragma once

#include "domain/file_tree_node.hpp"
#include "platform/gitignore/gitignore.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace forklume_lib::services::file_service {

// The built-in patterns: a blank first line, then one pattern per line, each ending in "\n" (164 bytes).
inline constexpr std::string_view DEFAULT_IGNORE_PATTERNS =
    "\nsheafdump/\n.git/\nnode_modules/\ntarget/\ndist/\nbuild/\n.vscode/\n.idea/\n.DS_Store\n*.png\n*.jpg\n"
    "*.jpeg\n*.gif\n*.webp\n*.pdf\n*.exe\n*.dll\n*.so\n*.zip\n*.tar\n*.gz\n*.lock\n*.log\n";

// The matcher for a workspace root: the root's ".gitignore" (when it exists), then the built-in patterns.
std::expected<platform::gitignore::Gitignore, std::string> build_ignore_list(const std::filesystem::path& root);

// --- export (see file_service.cpp) ---
bool is_likely_binary_file(const std::filesystem::path& path);
std::string build_file_content_string(const std::vector<std::string>& paths);
std::string render_tree_as_ascii(const std::vector<domain::FileTreeNode>& nodes, std::string_view prefix);
std::string generate_file_tree_text(std::string_view label, const std::vector<domain::FileTreeNode>& nodes);
std::expected<void, std::string> copy_to_clipboard(const std::string& text);
std::expected<void, std::string> copy_files_with_tree_to_clipboard(const std::string& dir_path,
                                                                   const std::vector<std::string>& selected_file_paths,
                                                                   const std::string& tree_option);

}  // namespace forklume_lib::services::file_service
