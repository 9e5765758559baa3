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

// --- export ---
// What the binary test finds in a file: text; binary content (a zero byte or more than 10 %
// control bytes, 1-31 but tab, LF and CR, in its first 2048 bytes); or nothing it could read:
// the path is not a regular file once links are followed (a folder, a device, a FIFO: never
// opened), or the file cannot be opened or read to its end.
enum class BinaryTest { Text, Binary, Unreadable };
BinaryTest binary_test(const std::filesystem::path& path);
// True when the file is to be treated as binary: binary_test finds anything but text.
bool is_likely_binary_file(const std::filesystem::path& path);
// The "<file_contents>" block: one section per path naming a regular file, in the given
// order; missing paths and non-UTF-8 files are reported on standard error. Never fails.
std::string build_file_content_string(const std::vector<std::string>& paths);
// The lines of nodes and everything below them, each line starting with prefix.
std::string render_tree_as_ascii(const std::vector<domain::FileTreeNode>& nodes, std::string_view prefix);
// The label line, then the drawing of nodes.
std::string generate_file_tree_text(std::string_view label, const std::vector<domain::FileTreeNode>& nodes);
// The whole export text for a tree option ("include", "include-only-selected",
// "do-not-include"), or the error the export fails with before the clipboard step.
std::expected<std::string, std::string> build_export_text(const std::string& dir_path,
                                                          const std::vector<std::string>& selected_file_paths,
                                                          const std::string& tree_option);
// Places text on the CLIPBOARD selection; errors start "Failed to access clipboard: " or
// "Failed to copy to clipboard: ".
std::expected<void, std::string> copy_to_clipboard(std::string text);
// The body of the command: build_export_text, then copy_to_clipboard.
std::expected<void, std::string> copy_files_with_tree_to_clipboard(const std::string& dir_path,
                                                                   const std::vector<std::string>& selected_file_paths,
                                                                   const std::string& tree_option);

}  // namespace forklume_lib::services::file_service
