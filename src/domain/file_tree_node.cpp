#include "domain/file_tree_node.hpp"

namespace forklume_lib::domain::file_tree_node {

nlohmann::ordered_json to_json(const FileTreeNode& node) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = node.name;
    j["path"] = node.path;
    j["children"] = node.children ? to_json(*node.children) : nlohmann::ordered_json(nullptr);
    j["is_directory"] = node.is_directory;
    j["token_count"] = node.token_count ? nlohmann::ordered_json(*node.token_count) : nlohmann::ordered_json(nullptr);
    j["last_modified"] =
        node.last_modified ? nlohmann::ordered_json(*node.last_modified) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json to_json(const std::vector<FileTreeNode>& nodes) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& n : nodes) a.push_back(to_json(n));
    return a;
}

}  // namespace forklume_lib::domain::file_tree_node
