#include "domain/file_tree_node.hpp"

#include "platform/util/text.hpp"

#include <fmt/format.h>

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

namespace {

// A JSON string as nlohmann's dump() writes it (no ASCII escaping of non-ASCII text).
void append_string(std::string& out, std::string_view s) {
    if (!platform::util::is_valid_utf8(s)) {
        append_string(out, platform::util::lossy_utf8(s));
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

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
    constexpr std::size_t fixed = sizeof(R"({"name":"","path":"","children":null,"is_directory":false,)"
                                         R"("token_count":18446744073709551615,"last_modified":18446744073709551615},)");
    std::size_t n = 2;
    for (const auto& c : nodes) {
        n += fixed + c.name.size() + c.path.size();
        if (c.children) n += json_size_estimate(*c.children);
    }
    return n;
}

}  // namespace

void append_json(std::string& out, const FileTreeNode& node) {
    out += "{\"name\":";
    append_string(out, node.name);
    out += ",\"path\":";
    append_string(out, node.path);
    out += ",\"children\":";
    if (node.children)
        append_nodes(out, *node.children);
    else
        out += "null";
    out += node.is_directory ? ",\"is_directory\":true,\"token_count\":" : ",\"is_directory\":false,\"token_count\":";
    append_optional(out, node.token_count);
    out += ",\"last_modified\":";
    append_optional(out, node.last_modified);
    out += '}';
}

std::string to_json_text(const std::vector<FileTreeNode>& nodes) {
    std::string out;
    out.reserve(json_size_estimate(nodes));  // one allocation: a large reply is not copied while it grows
    append_nodes(out, nodes);
    return out;
}

}  // namespace forklume_lib::domain::file_tree_node
