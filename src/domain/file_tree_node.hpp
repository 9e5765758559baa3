// FileTreeNode: one file or folder of a workspace tree, and its JSON form
// (keys in the fixed order name, path, children, is_directory, token_count, last_modified).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace forklume_lib::domain::file_tree_node {

struct FileTreeNode {
    std::string name;
    std::string path;
    std::optional<std::vector<FileTreeNode>> children;  // absent for a file
    bool is_directory = false;
    std::optional<std::uint64_t> token_count;
    std::optional<std::uint64_t> last_modified;
};

// A tree travels as a JSON array of node objects: this is its compact text, written straight
// into one string (no JSON value tree: a 100,000-entry tree in one pass), byte for byte what
// nlohmann::ordered_json's dump() gives for the same value. Text that is not valid UTF-8 is
// written with U+FFFD in place of each bad sequence.
std::string to_json_text(const std::vector<FileTreeNode>& nodes);

}  // namespace forklume_lib::domain::file_tree_node

namespace forklume_lib::domain {
using file_tree_node::FileTreeNode;
}
