// tree_service: scans a workspace folder into its sorted tree of FileTreeNode
// under the workspace's ignore rules, and prunes a tree to selected files.
#pragma once

#include "domain/file_tree_node.hpp"
#include "platform/gitignore/gitignore.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace forklume_lib::services::tree_service {

using domain::FileTreeNode;

// One root node for dir_path (the folder text exactly as given), or an error text.
// with_tokens runs token_pass over the scanned tree.
std::expected<std::vector<FileTreeNode>, std::string> get_file_tree(const std::string& dir_path, bool with_tokens);

// The visible entries of dir, sorted (folders first, then byte order of name). Folders are
// listed side by side on the runtime's threads; the result, and the error when a folder
// cannot be listed (the first such folder, depth first in listing order), are those of a
// scan of one folder after another.
std::expected<std::vector<FileTreeNode>, std::string> build_tree_sync(const std::filesystem::path& dir,
                                                                       const std::filesystem::path& root,
                                                                       const platform::gitignore::Gitignore& matcher);

// Whole seconds since the epoch of an entry's metadata, or of the error reading it (an errno).
std::expected<std::uint64_t, std::string> get_last_modified_secs(const std::expected<struct ::stat, int>& metadata);

// The token pass of get_file_tree's with-tokens flag: sets token_count of the file
// nodes of tree and of root (whose children are not yet attached; its count covers every
// file of the tree), or answers the tokenizer's error text (tree_token_pass.cpp).
std::expected<void, std::string> token_pass(std::vector<FileTreeNode>& tree, FileTreeNode& root);

// path relative to root as the matcher is asked about it: root's leading components
// removed, compared component by component, parts joined by "/" ("" for root itself);
// the whole path when it does not lie under root.
std::string relative_to_root(std::string_view path, std::string_view root);

void filter_tree_to_selected(std::vector<FileTreeNode>& tree, const std::vector<std::string>& selected_paths);
// Keep (true) or drop; prunes node's own children in place.
bool filter_node(FileTreeNode& node, const std::unordered_set<std::string>& selected);

}  // namespace forklume_lib::services::tree_service
