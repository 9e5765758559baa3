// tree_service: the workspace scan.
//
// Performance notes. The scan is dominated by system calls, so each entry costs as
// few as possible: a folder is opened once and listed with getdents64 into a buffer
// the thread reuses; the listing's file type answers "is it a folder?" without a
// stat for everything that is not a link (links, and file systems that give no type,
// are stat'ed through the link); the one metadata read per kept entry is an fstatat
// relative to the open folder. That fstatat (about 3 us on these machines) is most of
// the time, so the reads are spread over the runtime's threads: every folder is listed
// as a job of its own (parallel_for_each, each listing feeding its kept subfolders back
// as new jobs), and a long listing has its entries looked at in blocks side by side.
// A folder's listing is read whole and the folder closed before its entries' nodes are
// handed on, so at most one folder per thread is open. Each folder sorts its own nodes;
// the tree is then put together in one pass in listing order, which drops the folders
// without visible entries and reports the first folder that could not be listed, exactly
// as a scan of one folder after another would. Relative paths for the matcher are built
// as the scan descends instead of being stripped from each path. The nodes of a folder
// are allocated once and sorted through an index, without a second buffer.
#include "services/tree_service.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/util/fd.hpp"
#include "platform/util/text.hpp"
#include "services/file_service.hpp"

#include <dirent.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_for_each.h>
#include <tbb/task_arena.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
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

// A kept folder of a listing, scanned as a job of its own.
struct Folder;
struct Subfolder {
    std::size_t index;               // its node in the listing's output (kept up to date by the sort)
    std::unique_ptr<Folder> folder;  // its own scan
};

// One folder of the scan: what it lists, and what its listing could not give.
struct Folder {
    std::string raw;   // the path's bytes, to open
    std::string text;  // its path text, which its entries' paths extend
    std::string rel;   // relative to the root, for the matcher
    std::vector<FileTreeNode> nodes;  // kept entries, sorted; subfolders without children yet
    std::vector<Subfolder> subfolders;  // in listing order
    std::optional<std::string> error;   // the listing could not be opened
};

// Folders first, then files, each by name byte for byte (char_traits<char> compares
// as unsigned bytes); equal names keep their listing order. Sorts an index and then
// moves each node once, so no second buffer of nodes is needed; the subfolders' indexes
// follow their nodes.
void sort_for_display(std::vector<FileTreeNode>& nodes, std::vector<Subfolder>& subfolders) {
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
    if (!subfolders.empty()) {
        std::vector<std::uint32_t> moved_to(n);
        for (std::uint32_t j = 0; j < n; ++j) moved_to[order[j]] = j;
        for (Subfolder& sub : subfolders) sub.index = moved_to[sub.index];
    }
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

// A folder's listing: the entries' names (each NUL-terminated) and, per entry, the
// offset of its name and the type the listing gave.
struct Listing {
    std::string names;
    std::vector<std::pair<std::uint32_t, unsigned char>> entries;
};

// What one listed entry becomes: nothing (ignored), or its node; a folder's node also
// carries the bytes of its path when they differ from the path text.
struct Entry {
    bool kept = false;
    FileTreeNode node;
    std::string raw_path;  // a folder's, when its bytes differ from node.path
    std::string rel;       // a folder's path relative to the root
};

// Tests one entry of folder (open as fd) against the matcher and reads its metadata.
void look_at(const Folder& folder, int fd, std::string_view name, unsigned char d_type,
             const gi::Gitignore& matcher, std::string& rel, Entry& out) {
    rel.clear();
    if (!folder.rel.empty()) {
        rel.append(folder.rel);
        if (rel.back() != '/') rel += '/';
    }
    rel.append(name);

    bool is_folder;  // following links
    switch (d_type) {
        case DT_DIR: is_folder = true; break;
        case DT_LNK:
        case DT_UNKNOWN: {
            struct ::stat st;
            is_folder = ::fstatat(fd, name.data(), &st, 0) == 0 && S_ISDIR(st.st_mode);
            break;
        }
        default: is_folder = false;
    }
    if (matcher.matched(rel, is_folder) == gi::Match::Ignore) return;

    struct ::stat own;
    std::expected<struct ::stat, int> meta = std::unexpected(0);
    if (::fstatat(fd, name.data(), &own, AT_SYMLINK_NOFOLLOW) == 0)
        meta = own;
    else
        meta = std::unexpected(errno);

    out.kept = true;
    FileTreeNode& node = out.node;
    const bool name_ok = util::is_valid_utf8(name);
    const bool path_is_raw = name_ok && folder.text == folder.raw;
    node.name = name_ok ? std::string(name) : std::string("unknown");
    if (path_is_raw)
        join(node.path, folder.raw, name);
    else
        join(node.path, folder.text, util::lossy_utf8(name));
    node.is_directory = meta && S_ISDIR(meta->st_mode);
    if (auto secs = get_last_modified_secs(meta)) node.last_modified = *secs;
    if (node.is_directory) {
        out.rel = rel;
        if (!path_is_raw) join(out.raw_path, folder.raw, name);
    }
}

// Listings at least this long have their entries looked at side by side, in blocks of this many.
constexpr std::size_t kEntryBlock = 64;

// Lists one folder: its kept entries become its nodes (sorted), its kept subfolders get a
// Folder each, to be scanned as jobs of their own.
void list_folder(Folder& folder, const gi::Gitignore& matcher) {
    auto opened = util::FileDescriptor::open(folder.raw.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!opened) {
        folder.error = read_dir_error(folder.raw, errno);
        return;
    }
    const int fd = opened.get();
    // The whole listing first (the buffer is this thread's, and nothing waits while it is
    // used), so that the entries can be looked at in any order and the output sized once.
    Listing listing;
    thread_local std::vector<char> buffer(1 << 16);
    while (true) {
        const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
        if (n <= 0) break;  // the end, or a listing error: what was listed stays, the rest is skipped
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += e->d_reclen;
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            listing.entries.emplace_back(static_cast<std::uint32_t>(listing.names.size()), e->d_type);
            listing.names.append(name);
            listing.names += '\0';
        }
    }

    const std::size_t n = listing.entries.size();
    std::vector<Entry> entries(n);
    const auto look_at_range = [&](std::size_t from, std::size_t to) {
        std::string rel;
        for (std::size_t i = from; i < to; ++i) {
            const auto& [offset, d_type] = listing.entries[i];
            look_at(folder, fd, std::string_view(listing.names.c_str() + offset), d_type, matcher, rel, entries[i]);
        }
    };
    if (n < 2 * kEntryBlock) {
        look_at_range(0, n);
    } else {
        // Isolated: while it waits for its blocks this thread takes no other folder's job,
        // so folders never nest on one thread's stack.
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kEntryBlock),
                              [&](const auto& range) { look_at_range(range.begin(), range.end()); });
        });
    }
    opened.reset();

    std::size_t kept = 0;
    for (const Entry& e : entries) kept += e.kept;
    folder.nodes.reserve(kept);
    for (Entry& e : entries) {
        if (!e.kept) continue;
        folder.nodes.push_back(std::move(e.node));
        if (!folder.nodes.back().is_directory) continue;
        auto sub = std::make_unique<Folder>();
        const FileTreeNode& node = folder.nodes.back();
        sub->raw = e.raw_path.empty() ? node.path : std::move(e.raw_path);
        sub->text = node.path;
        sub->rel = std::move(e.rel);
        folder.subfolders.push_back(Subfolder{folder.nodes.size() - 1, std::move(sub)});
    }
    sort_for_display(folder.nodes, folder.subfolders);
}

// Puts the scanned subfolders into their nodes, in listing order, leaving out those with no
// visible entry. The first folder (in that order, depth first) that could not be listed
// fails the whole scan with its error, as a scan one folder after another would.
std::expected<std::vector<FileTreeNode>, std::string> assemble(Folder& folder) {
    if (folder.error) return std::unexpected(std::move(*folder.error));
    bool dropped = false;
    for (Subfolder& sub : folder.subfolders) {
        auto children = assemble(*sub.folder);
        if (!children) return std::unexpected(std::move(children.error()));
        sub.folder.reset();
        if (children->empty())
            dropped = true;  // a folder with no visible entry is left out
        else
            folder.nodes[sub.index].children = std::move(*children);
    }
    if (dropped) std::erase_if(folder.nodes, [](const FileTreeNode& n) { return n.is_directory && !n.children; });
    return std::move(folder.nodes);
}

// Scans dir (raw bytes; its text form is dir_text) whose path relative to the root is rel_dir:
// every folder is listed as a job of the runtime, its subfolders fed back as new jobs.
std::expected<std::vector<FileTreeNode>, std::string> scan(const std::string& dir, const std::string& dir_text,
                                                           const std::string& rel_dir, const gi::Gitignore& matcher) {
    Folder root{dir, dir_text, rel_dir, {}, {}, std::nullopt};
    platform::runtime::run_in_arena([&] {
        Folder* first = &root;
        tbb::parallel_for_each(&first, &first + 1, [&](Folder* folder, tbb::feeder<Folder*>& feeder) {
            list_folder(*folder, matcher);
            for (Subfolder& sub : folder->subfolders) feeder.add(sub.folder.get());
        });
    });
    return assemble(root);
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
