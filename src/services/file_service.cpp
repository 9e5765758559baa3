#include "services/file_service.hpp"

#include "platform/clipboard/clipboard.hpp"
#include "platform/util/text.hpp"
#include "services/tree_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <optional>
#include <system_error>

namespace forklume_lib::services::file_service {

namespace gi = platform::gitignore;

std::expected<gi::Gitignore, std::string> build_ignore_list(const std::filesystem::path& root) {
    gi::GitignoreBuilder builder(root);
    const auto gitignore = root / ".gitignore";
    std::error_code ec;
    if (std::filesystem::exists(gitignore, ec)) {
        if (auto problem = builder.add(gitignore)) {
            const std::string line = fmt::format("Warning: Failed to parse .gitignore: {}\n", *problem);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
    std::string_view rest = DEFAULT_IGNORE_PATTERNS;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (auto added = builder.add_line(line); !added) return std::unexpected(added.error());
    }
    return builder.build();
}

// ---- export text and clipboard ----

namespace {

namespace util = platform::util;
using domain::FileTreeNode;

// The binary test looks at this many leading bytes.
constexpr std::size_t SNIFF_LENGTH = 2048;

constexpr std::string_view BINARY_SECTION_END = "[Binary file]\n```\n\n";
constexpr std::string_view UNREADABLE_SECTION_END = "[Could not read content]\n```\n\n";
constexpr std::string_view CONNECTOR_MIDDLE = "\u251c\u2500\u2500 ";  // "├── "
constexpr std::string_view CONNECTOR_LAST = "\u2514\u2500\u2500 ";    // "└── "
constexpr std::string_view CONTINUE_MIDDLE = "\u2502   ";             // "│   "
constexpr std::string_view CONTINUE_LAST = "    ";

// The binary rule over a file's leading bytes (at most SNIFF_LENGTH of them): a zero byte,
// or more than one tenth control bytes (1-31 except tab, line feed, carriage return).
bool head_looks_binary(std::string_view head) {
    if (head.empty()) return false;
    std::size_t control = 0;
    for (const char ch : head) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0) return true;
        if (c < 32 && c != '\t' && c != '\n' && c != '\r') ++control;
    }
    return static_cast<double>(control) / static_cast<double>(head.size()) > 0.1;
}

class FileDescriptor {
public:
    // Non-blocking, so that a FIFO put in a file's place cannot stall the read.
    explicit FileDescriptor(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// read(2) that retries on EINTR.
ssize_t read_some(int fd, char* into, std::size_t length) {
    for (;;) {
        const ssize_t n = ::read(fd, into, length);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Appends everything fd holds to out, reading straight into out's buffer; size_hint is
// the length the file is expected to have. Answers 0, or the errno of a failed read
// (out is then as it was).
int append_whole_file(int fd, std::string& out, std::size_t size_hint) {
    const std::size_t start = out.size();
    std::size_t length = 0;
    std::size_t want = size_hint;
    for (;;) {
        if (length == want) {
            // Probe on the stack whether the file goes on, so that an exact hint never grows out.
            char probe[64];
            const ssize_t n = read_some(fd, probe, sizeof probe);
            if (n < 0) {
                const int error = errno;
                out.resize(start);
                return error;
            }
            if (n == 0) return 0;
            out.append(probe, static_cast<std::size_t>(n));
            length += static_cast<std::size_t>(n);
            want = length + std::max<std::size_t>(length, 64 * 1024);
            continue;
        }
        ssize_t n = 0;
        out.resize_and_overwrite(start + want, [&](char* data, std::size_t) {
            n = read_some(fd, data + start + length, want - length);
            return start + length + (n > 0 ? static_cast<std::size_t>(n) : 0);
        });
        if (n < 0) {
            const int error = errno;
            out.resize(start);
            return error;
        }
        if (n == 0) return 0;
        length += static_cast<std::size_t>(n);
    }
}

// The extension that opens a section's fence: the file name's part after its last ".",
// when the name has a "." that is not its first character; empty when not UTF-8.
std::string_view extension_of(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return {};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    const std::string_view extension = name.substr(dot + 1);
    return util::is_valid_utf8(extension) ? extension : std::string_view{};
}

void warn(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// What a first look at a selected path found: a regular file (links followed) and its size.
struct PlannedSection {
    bool regular = false;
    std::size_t size = 0;
};

// Looks at every path once; answers the sections and the content block's expected length.
std::vector<PlannedSection> plan_sections(const std::vector<std::string>& paths, std::size_t& estimate) {
    std::vector<PlannedSection> plan(paths.size());
    estimate = std::string_view("<file_contents>\n</file_contents>").size();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        struct ::stat st {};
        // A path text holding a NUL byte names no file (the system would see a shorter path).
        if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        plan[i] = {true, static_cast<std::size_t>(st.st_size)};
        estimate += path.size() + plan[i].size + 48;
    }
    return plan;
}

// The content block, appended to out. Each file is read once, straight into out: the
// binary test runs on its leading bytes there, and a failed read makes it binary, which
// is the answer is_likely_binary_file gives for a file that cannot be read.
void append_file_contents(std::string& out, const std::vector<std::string>& paths,
                          const std::vector<PlannedSection>& plan) {
    out += "<file_contents>\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        if (!plan[i].regular) {
            warn(fmt::format("Warning: File does not exist: {}\n", util::quoted(path)));
            continue;
        }
        out += "File: ";
        out += path;
        out += "\n```";
        out += extension_of(path);
        out += '\n';
        const std::size_t content_start = out.size();
        const FileDescriptor file(path.c_str());
        const int error = file.get() < 0 ? errno : append_whole_file(file.get(), out, plan[i].size);
        const std::string_view content(out.data() + content_start, out.size() - content_start);
        if (error != 0 || head_looks_binary(content.substr(0, SNIFF_LENGTH))) {
            out.resize(content_start);
            out += BINARY_SECTION_END;
            continue;
        }
        if (!util::is_valid_utf8(content)) {
            out.resize(content_start);
            warn(fmt::format("Warning: Failed to read file {} as UTF-8: stream did not contain valid UTF-8\n",
                             util::lossy_utf8(path)));
            out += UNREADABLE_SECTION_END;
            continue;
        }
        if (content.empty() || content.back() != '\n') out += '\n';
        out += "```\n\n";
    }
    out += "</file_contents>";
}

// The exact length of the lines render_tree_as_ascii draws for nodes under a prefix of that length.
std::size_t tree_lines_size(const std::vector<FileTreeNode>& nodes, std::size_t prefix_size) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const bool last = i + 1 == nodes.size();
        size += prefix_size + CONNECTOR_LAST.size() + nodes[i].name.size() + 1;
        if (nodes[i].children)
            size += tree_lines_size(*nodes[i].children,
                                    prefix_size + (last ? CONTINUE_LAST.size() : CONTINUE_MIDDLE.size()));
    }
    return size;
}

// Appends the lines of nodes and everything below them; prefix is restored on return.
void append_tree_lines(std::string& out, const std::vector<FileTreeNode>& nodes, std::string& prefix) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const bool last = i + 1 == nodes.size();
        out += prefix;
        out += last ? CONNECTOR_LAST : CONNECTOR_MIDDLE;
        out += nodes[i].name;
        out += '\n';
        if (nodes[i].children) {
            const std::size_t kept = prefix.size();
            prefix += last ? CONTINUE_LAST : CONTINUE_MIDDLE;
            append_tree_lines(out, *nodes[i].children, prefix);
            prefix.resize(kept);
        }
    }
}

enum class TreeOption { Include, IncludeOnlySelected, DoNotInclude };

std::optional<TreeOption> parse_tree_option(std::string_view text) {
    if (text == "include") return TreeOption::Include;
    if (text == "include-only-selected") return TreeOption::IncludeOnlySelected;
    if (text == "do-not-include") return TreeOption::DoNotInclude;
    return std::nullopt;
}

}  // namespace

bool is_likely_binary_file(const std::filesystem::path& path) {
    const FileDescriptor file(path.c_str());
    if (file.get() < 0) return true;
    std::array<char, SNIFF_LENGTH> head;
    std::size_t have = 0;
    while (have < head.size()) {
        const ssize_t n = read_some(file.get(), head.data() + have, head.size() - have);
        if (n < 0) return true;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have == head.size()) {
        // The rest is read as well, a chunk at a time and dropped: a file that cannot be
        // read to its end is binary.
        thread_local std::array<char, 128 * 1024> chunk;
        for (;;) {
            const ssize_t n = read_some(file.get(), chunk.data(), chunk.size());
            if (n < 0) return true;
            if (n == 0) break;
        }
    }
    return head_looks_binary(std::string_view(head.data(), have));
}

std::string build_file_content_string(const std::vector<std::string>& paths) {
    std::size_t estimate = 0;
    const auto plan = plan_sections(paths, estimate);
    std::string out;
    out.reserve(estimate);
    append_file_contents(out, paths, plan);
    return out;
}

std::string render_tree_as_ascii(const std::vector<FileTreeNode>& nodes, std::string_view prefix) {
    std::string out;
    out.reserve(tree_lines_size(nodes, prefix.size()));
    std::string line_prefix(prefix);
    append_tree_lines(out, nodes, line_prefix);
    return out;
}

std::string generate_file_tree_text(std::string_view label, const std::vector<FileTreeNode>& nodes) {
    std::string out;
    out.reserve(label.size() + 1 + tree_lines_size(nodes, 0));
    out += label;
    out += '\n';
    std::string prefix;
    append_tree_lines(out, nodes, prefix);
    return out;
}

std::expected<std::string, std::string> build_export_text(const std::string& dir_path,
                                                          const std::vector<std::string>& selected_file_paths,
                                                          const std::string& tree_option) {
    const auto option = parse_tree_option(tree_option);
    if (!option) return std::unexpected(std::string("Invalid tree option"));

    std::optional<std::vector<FileTreeNode>> tree;
    if (*option != TreeOption::DoNotInclude) {
        auto scanned = tree_service::get_file_tree(dir_path, false);
        if (!scanned) return std::unexpected(std::move(scanned.error()));
        tree = std::move(*scanned);
        if (*option == TreeOption::IncludeOnlySelected) tree_service::filter_tree_to_selected(*tree, selected_file_paths);
    }

    // One buffer for the whole text, sized from the tree and the files' lengths.
    std::size_t content_estimate = 0;
    const auto plan = plan_sections(selected_file_paths, content_estimate);
    constexpr std::string_view MAP_OPEN = "<file_map>\n";
    constexpr std::string_view MAP_CLOSE = "</file_map>\n\n";
    std::size_t tree_size = 0;
    if (tree) tree_size = MAP_OPEN.size() + dir_path.size() + 1 + tree_lines_size(*tree, 0) + MAP_CLOSE.size();
    std::string out;
    out.reserve(tree_size + content_estimate);
    if (tree) {
        out += MAP_OPEN;
        out += dir_path;
        out += '\n';
        std::string prefix;
        append_tree_lines(out, *tree, prefix);
        out += MAP_CLOSE;
    }
    append_file_contents(out, selected_file_paths, plan);
    return out;
}

std::expected<void, std::string> copy_to_clipboard(std::string&& text) {
    auto clipboard = platform::clipboard::Clipboard::open();
    if (!clipboard) return std::unexpected("Failed to access clipboard: " + clipboard.error());
    if (auto placed = clipboard->set_text(std::move(text)); !placed)
        return std::unexpected("Failed to copy to clipboard: " + placed.error());
    return {};
}

std::expected<void, std::string> copy_to_clipboard(const std::string& text) {
    return copy_to_clipboard(std::string(text));
}

std::expected<void, std::string> copy_files_with_tree_to_clipboard(const std::string& dir_path,
                                                                   const std::vector<std::string>& selected_file_paths,
                                                                   const std::string& tree_option) {
    auto text = build_export_text(dir_path, selected_file_paths, tree_option);
    if (!text) return std::unexpected(std::move(text.error()));
    return copy_to_clipboard(std::move(*text));
}

}  // namespace forklume_lib::services::file_service
