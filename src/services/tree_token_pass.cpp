// The token pass of get_file_tree with the with-tokens flag: every file node of the tree
// gets its count (token_service::fill_tokens_in_tree) and the root the sum over every file
// of the tree, those in subfolders included (0 for a tree without files).
#include "services/token_service.hpp"
#include "services/tree_service.hpp"

namespace forklume_lib::services::tree_service {

std::expected<void, std::string> token_pass(std::vector<FileTreeNode>& tree, FileTreeNode& root) {
    const auto tokenizer = token_service::build_tokenizer();
    if (!tokenizer) return std::unexpected("Failed to initialize tokenizer: " + tokenizer.error());
    token_service::fill_tokens_in_tree(tree, *tokenizer);
    std::vector<FileTreeNode*> files;
    token_service::collect_file_nodes(tree, files);
    std::uint64_t total = 0;
    for (const FileTreeNode* file : files) total += file->token_count.value_or(0);
    root.token_count = total;
    return {};
}

}  // namespace forklume_lib::services::tree_service
