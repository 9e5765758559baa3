/*
 * Writes a tree of FileTreeNode values straight into compact JSON text by recursion. append_nodes
 * writes an array and calls append_json for each node, and append_json calls append_nodes again
 * for children. to_json_text first sizes the buffer with json_size_estimate so the string is
 * reserved once.
 */
#include "domain/file_tree_node.hpp"

#include "platform/json/json.hpp"

#include <fmt/format.h>

namespace forklume_lib::domain::file_tree_node {

namespace {

// Declared ahead because append_nodes and append_json call each other.
void append_json(std::string& out, const FileTreeNode& node);

// An absent value becomes null.
void append_optional(std::string& out, const std::optional<std::uint64_t>& v) {
    if (v)
        fmt::format_to(std::back_inserter(out), "{}", *v);
    else
        out += "null";
}

void append_nodes(std::string& out, const std::vector<FileTreeNode>& nodes) {
    out += '[';
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i) out += ',';
        append_json(out, nodes[i]);
    }
    out += ']';
}

// Bytes of the JSON text when nothing needs escaping (a close upper guess otherwise).
std::size_t json_size_estimate(const std::vector<FileTreeNode>& nodes) {
    // sizeof also counts the literal's terminating NUL, and each node adds a trailing comma; both
    // are slack. The numeric fields are sized at the largest u64, so digits never exceed the
    // guess.
    constexpr std::size_t fixed = sizeof(R"({"name":"","path":"","children":null,"is_directory":false,)"
                                         R"("token_count":18446744073709551615,"last_modified":18446744073709551615},)");
    // Two bytes for the brackets; each nested array adds its own two through recursion.
    std::size_t n = 2;
    for (const auto& c : nodes) {
        n += fixed + c.name.size() + c.path.size();
        if (c.children) n += json_size_estimate(*c.children);
    }
    return n;
}

void append_json(std::string& out, const FileTreeNode& node) {
    out += "{\"name\":";
    platform::json::append_string(out, node.name);
    out += ",\"path\":";
    platform::json::append_string(out, node.path);
    out += ",\"children\":";
    if (node.children)
        append_nodes(out, *node.children);
    else
        out += "null";
    // Key names are fixed literals and need no escaping, so they are appended as plain text.
    out += node.is_directory ? ",\"is_directory\":true,\"token_count\":" : ",\"is_directory\":false,\"token_count\":";
    append_optional(out, node.token_count);
    out += ",\"last_modified\":";
    append_optional(out, node.last_modified);
    out += '}';
}

}  // namespace

std::string to_json_text(const std::vector<FileTreeNode>& nodes) {
    std::string out;
    out.reserve(json_size_estimate(nodes));  // one allocation: a large reply is not copied while it grows
    append_nodes(out, nodes);
    return out;
}

}  // namespace forklume_lib::domain::file_tree_node
