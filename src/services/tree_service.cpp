// tree_service: the workspace scan.
//
// Performance notes. The scan is dominated by system calls, so each entry costs as
// few as possible: a folder is opened once and listed with getdents64 into buffers
// the thread reuses; the listing's file type answers "is it a folder?" without a
// stat for everything that is not a link (links, and file systems that give no type,
// are stat'ed through the link); the one metadata read per kept entry is an fstatat
// relative to the open folder. A folder's listing is read whole and the folder closed
// before its subfolders are scanned, so one folder is open at a time however deep
// the tree goes. Relative paths for the matcher are built as the scan descends
// instead of being stripped from each path. The nodes of a folder are allocated
// once (the listing's size) and sorted through an index, without a second buffer.
#include "services/tree_service.hpp"

#include "platform/util/fd.hpp"
#include "platform/util/text.hpp"
#include "services/file_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace forklume_lib::services::tree_service {

namespace gi = platform::gitignore;
namespace util = platform::util;

namespace {

// The components of a path the way the scan compares them: "/" for an absolute
// start, then the non-empty parts, "." dropped except as the very first part.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!p.empty() && p.front() == '/') {
        out.push_back("/");
        while (i < p.size() && p[i] == '/') ++i;
    }
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        const std::string_view part = p.substr(i, j - i);
        if (part != "." || (out.empty() && i == 0)) out.push_back(part);
        i = j;
        while (i < p.size() && p[i] == '/') ++i;
    }
    return out;
}

// path relative to root, joined by "/" ("" for root itself); the whole path when
// it does not start with root's components.
std::string relative_to(std::string_view path, std::string_view root) {
    const auto pc = components(path);
    const auto rc = components(root);
    if (rc.size() > pc.size() || !std::equal(rc.begin(), rc.end(), pc.begin())) return std::string(path);
    std::string rel;
    for (std::size_t k = rc.size(); k < pc.size(); ++k) {
        if (!rel.empty()) rel += '/';
        rel += pc[k];
    }
    return rel;
}

// The last component of a path when it is a name (not "/", "." or ".."), else nullopt.
std::optional<std::string_view> file_name(std::string_view p) {
    const auto c = components(p);
    if (c.empty()) return std::nullopt;
    const std::string_view last = c.back();
    if (last == "/" || last == "." || last == "..") return std::nullopt;
    return last;
}

void join(std::string& out, std::string_view dir, std::string_view name) {
    out.reserve(dir.size() + 1 + name.size());
    out.assign(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
}

std::string read_dir_error(std::string_view dir, int err) {
    return "Failed to read directory: " + util::lossy_utf8(dir) + ": " + util::os_error_text(err);
}

// Folders first, then files, each by name byte for byte (char_traits<char> compares
// as unsigned bytes); equal names keep their listing order. Sorts an index and then
// moves each node once, so no second buffer of nodes is needed.
void sort_for_display(std::vector<FileTreeNode>& nodes) {
    const auto before = [](const FileTreeNode& a, const FileTreeNode& b) {
        if (a.is_directory != b.is_directory) return a.is_directory;
        return a.name < b.name;
    };
    if (std::is_sorted(nodes.begin(), nodes.end(), before)) return;
    const std::uint32_t n = static_cast<std::uint32_t>(nodes.size());
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (before(nodes[a], nodes[b])) return true;
        if (before(nodes[b], nodes[a])) return false;
        return a < b;
    });
    // Apply the permutation in place: position j receives the node from order[j].
    constexpr std::uint32_t DONE = UINT32_MAX;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (order[i] == DONE) continue;
        FileTreeNode held = std::move(nodes[i]);
        std::uint32_t j = i;
        while (true) {
            const std::uint32_t k = order[j];
            order[j] = DONE;
            if (k == i) {
                nodes[j] = std::move(held);
                break;
            }
            nodes[j] = std::move(nodes[k]);
            j = k;
        }
    }
}

// A kept folder of the listing, scanned once the listing is closed.
struct Subfolder {
    std::size_t index;     // its node in the listing's output
    std::string raw_path;  // bytes as on disk when they differ from the node's path text
    std::string rel;       // relative to the root, for the matcher
};

// Scans dir (raw bytes; its text form is dir_text) whose path relative to the root is rel_dir.
std::expected<std::vector<FileTreeNode>, std::string> scan(const std::string& dir, const std::string& dir_text,
                                                           const std::string& rel_dir, const gi::Gitignore& matcher) {
    auto folder = util::FileDescriptor::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder) return std::unexpected(read_dir_error(dir, errno));
    const int fd = folder.get();
    // The listing first, into buffers this thread reuses, so the output is sized once.
    thread_local std::string names;
    thread_local std::vector<std::pair<std::uint32_t, unsigned char>> listed;  // name offset, d_type
    thread_local std::vector<char> buffer(1 << 16);
    names.clear();
    listed.clear();
    while (true) {
        const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
        if (n <= 0) break;  // the end, or a listing error: what was listed stays, the rest is skipped
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += e->d_reclen;
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            listed.emplace_back(static_cast<std::uint32_t>(names.size()), e->d_type);
            names.append(name);
            names += '\0';
        }
    }

    std::vector<FileTreeNode> out;
    out.reserve(listed.size());
    std::vector<Subfolder> subfolders;
    const bool dir_text_is_raw = dir_text == dir;
    std::string rel;
    for (const auto& [offset, d_type] : listed) {
        const char* const c_name = names.c_str() + offset;
        const std::string_view name(c_name);

        rel.clear();
        if (!rel_dir.empty()) {
            rel.append(rel_dir);
            if (rel.back() != '/') rel += '/';
        }
        rel.append(name);

        bool is_folder;  // following links
        switch (d_type) {
            case DT_DIR: is_folder = true; break;
            case DT_LNK:
            case DT_UNKNOWN: {
                struct ::stat st;
                is_folder = ::fstatat(fd, c_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
                break;
            }
            default: is_folder = false;
        }
        if (matcher.matched(rel, is_folder) == gi::Match::Ignore) continue;

        struct ::stat own;
        std::expected<struct ::stat, int> meta = std::unexpected(0);
        if (::fstatat(fd, c_name, &own, AT_SYMLINK_NOFOLLOW) == 0)
            meta = own;
        else
            meta = std::unexpected(errno);

        FileTreeNode& node = out.emplace_back();
        const bool name_ok = util::is_valid_utf8(name);
        const bool path_is_raw = name_ok && dir_text_is_raw;
        node.name = name_ok ? std::string(name) : std::string("unknown");
        if (path_is_raw)
            join(node.path, dir, name);
        else
            join(node.path, dir_text, util::lossy_utf8(name));
        node.is_directory = meta && S_ISDIR(meta->st_mode);
        if (auto secs = get_last_modified_secs(meta)) node.last_modified = *secs;
        if (node.is_directory) {
            Subfolder& sub = subfolders.emplace_back(Subfolder{out.size() - 1, {}, rel});
            if (!path_is_raw) join(sub.raw_path, dir, name);
        }
    }
    folder.reset();

    bool dropped = false;
    for (const auto& sub : subfolders) {
        FileTreeNode& node = out[sub.index];
        auto children = scan(sub.raw_path.empty() ? node.path : sub.raw_path, node.path, sub.rel, matcher);
        if (!children) return std::unexpected(std::move(children.error()));
        if (children->empty())
            dropped = true;  // a folder with no visible entry is left out
        else
            node.children = std::move(*children);
    }
    if (dropped) std::erase_if(out, [](const FileTreeNode& n) { return n.is_directory && !n.children; });
    sort_for_display(out);
    return out;
}

}  // namespace

std::string relative_to_root(std::string_view path, std::string_view root) { return relative_to(path, root); }

std::expected<std::vector<FileTreeNode>, std::string> build_tree_sync(const std::filesystem::path& dir,
                                                                       const std::filesystem::path& root,
                                                                       const gi::Gitignore& matcher) {
    const std::string& raw = dir.native();
    return scan(raw, util::lossy_utf8(raw), relative_to(raw, root.native()), matcher);
}

std::expected<std::uint64_t, std::string> get_last_modified_secs(const std::expected<struct ::stat, int>& metadata) {
    if (!metadata) return std::unexpected("Failed to get metadata: " + util::os_error_text(metadata.error()));
    // Linux always records a modification time, so "Failed to get modified time: " cannot occur here.
    const auto& t = metadata->st_mtim;
    if (t.tv_sec < 0)
        return std::unexpected(std::string("System time is before UNIX EPOCH: second time provided was later than self"));
    return static_cast<std::uint64_t>(t.tv_sec);
}

std::expected<std::vector<FileTreeNode>, std::string> get_file_tree(const std::string& dir_path, bool with_tokens) {
    // A text with a NUL byte names no folder (the system would read it only up to the NUL).
    struct ::stat st;
    if (dir_path.find('\0') != std::string::npos || ::stat(dir_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("Directory does not exist or is not a directory: " + util::quoted(dir_path));

    const std::filesystem::path root(dir_path);
    auto matcher = file_service::build_ignore_list(root);
    if (!matcher) return std::unexpected(std::move(matcher.error()));

    auto tree = build_tree_sync(root, root, *matcher);
    if (!tree) return std::unexpected(std::move(tree.error()));

    std::expected<struct ::stat, int> meta = std::unexpected(0);
    if (::stat(dir_path.c_str(), &st) == 0)
        meta = st;
    else
        meta = std::unexpected(errno);
    auto secs = get_last_modified_secs(meta);
    if (!secs) return std::unexpected(std::move(secs.error()));

    FileTreeNode node;
    const auto last = file_name(dir_path);
    node.name = last && util::is_valid_utf8(*last) ? std::string(*last) : dir_path;
    node.path = dir_path;
    node.is_directory = true;
    node.last_modified = *secs;
    if (with_tokens) {
        if (auto counted = token_pass(*tree, node); !counted) return std::unexpected(std::move(counted.error()));
    }
    if (!tree->empty()) node.children = std::move(*tree);
    std::vector<FileTreeNode> out;
    out.push_back(std::move(node));
    return out;
}

void filter_tree_to_selected(std::vector<FileTreeNode>& tree, const std::vector<std::string>& selected_paths) {
    const std::unordered_set<std::string> selected(selected_paths.begin(), selected_paths.end());
    std::erase_if(tree, [&](FileTreeNode& n) { return !filter_node(n, selected); });
}

bool filter_node(FileTreeNode& node, const std::unordered_set<std::string>& selected) {
    if (!node.is_directory) return selected.contains(node.path);
    if (!node.children) return false;
    std::erase_if(*node.children, [&](FileTreeNode& c) { return !filter_node(c, selected); });
    if (node.children->empty()) {
        node.children.reset();
        return false;
    }
    return true;
}

}  // namespace forklume_lib::services::tree_service
