// The token pass of get_file_tree with the with-tokens flag.
// TODO(token counting): not counting yet. The token service fills this in: build
// the tokenizer (its error is the answer), set token_count on every file node of
// tree, then root.token_count. Until then with-tokens trees carry no counts.
#include "services/tree_service.hpp"

namespace forklume_lib::services::tree_service {

std::expected<void, std::string> token_pass(std::vector<FileTreeNode>& /*tree*/, FileTreeNode& /*root*/) {
    return {};
}

}  // namespace forklume_lib::services::tree_service
