// file_service: the ignore matcher of a workspace, the binary test, the export text and
// its copy to the clipboard.
//
// Performance notes (the export). The text can be hundreds of megabytes and system calls
// dominate (open, stat and read cost several microseconds each on these machines), so
// every file is opened once and read once, straight into its place in one output buffer:
// 1. plan_sections: one stat of every selected path, side by side on the runtime's
//    threads, gives each regular file a slot in one buffer sized up front (its header,
//    its length, one byte more that tells whether it grew, its end).
// 2. fill_slot: the files are read side by side, each straight into its slot. The first
//    2048 bytes go to the stack first: a binary file is not read further and touches no
//    slot memory. A file that cannot be read is binary, the answer is_likely_binary_file
//    would give, so the binary test needs no read of its own. The UTF-8 check runs in place.
// 3. append_file_contents: one pass in selection order writes the warnings and moves the
//    sections together (memmove); a binary file's section is written in its slot's place;
//    a file that outgrew its slot is read again into a tail of its own (late_section).
// 4. release_unused_pages: the pages the slots of binary and shrunken files left behind
//    are given back (madvise), so the text costs about its own size in memory.
// The tree drawing is measured (tree_lines_size) before it is written into the same buffer.
// Reading the files one after another took 2.9 s for the content alone of a folder of
// 100,000 small files; this way the whole text takes about 2 s (bench/README.md, export).
#include "services/file_service.hpp"

#include "platform/clipboard/clipboard.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/util/fd.hpp"
#include "platform/util/text.hpp"
#include "services/tree_service.hpp"

#include <fcntl.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
constexpr std::size_t CONTENT_TAGS_SIZE = 32;  // "<file_contents>\n" and "</file_contents>"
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

using util::FileDescriptor;

// Opens a file for reading. Non-blocking, so that a FIFO put in a file's place after it was
// looked at cannot stall the read.
FileDescriptor open_for_reading(const char* path) {
    return FileDescriptor::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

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

// Ends a section's content: the binary or unreadable marker, or the text's closing
// line feed (when it lacks one) and fence. Answers the bytes written at to.
std::size_t write_section_end(char* to, std::string_view content_written, bool binary, bool not_utf8) {
    std::size_t n = 0;
    const auto put = [&](std::string_view piece) {
        std::memcpy(to + n, piece.data(), piece.size());
        n += piece.size();
    };
    if (binary) {
        put(BINARY_SECTION_END);
    } else if (not_utf8) {
        put(UNREADABLE_SECTION_END);
    } else {
        if (content_written.empty() || content_written.back() != '\n') put("\n");
        put("```\n\n");
    }
    return n;
}

// One selected path on its way into the content block.
struct Section {
    bool regular = false;     // a regular file (links followed) when first looked at
    std::size_t size = 0;     // its length then
    std::size_t offset = 0;   // where its slot starts in the output buffer
    std::size_t slot = 0;     // the slot's length: header + the most its content and end can take
    std::size_t length = 0;   // bytes written in the slot
    bool not_utf8 = false;    // readable text that is not UTF-8: a warning is due
    bool grew = false;        // longer than first seen: did not fit its slot
    bool binary = false;      // binary or unreadable: the slot holds nothing
};

std::size_t header_size(std::string_view path) {
    return 6 + path.size() + 4 + extension_of(path).size() + 1;  // "File: " path "\n```" ext "\n"
}

// Looks at every path once (in parallel) and gives each regular file a slot large enough
// for its section as long as the file keeps its length. Answers the slots' total length.
std::size_t plan_sections(const std::vector<std::string>& paths, std::vector<Section>& sections) {
    sections.assign(paths.size(), {});
    platform::runtime::run_in_arena([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, paths.size(), 256), [&](const auto& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                const std::string& path = paths[i];
                struct ::stat st {};
                // A path text holding a NUL byte names no file (the system would see a shorter path).
                if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
                sections[i].regular = true;
                sections[i].size = static_cast<std::size_t>(st.st_size);
            }
        });
    });
    std::size_t total = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        Section& section = sections[i];
        if (!section.regular) continue;
        // Content plus one byte that tells whether the file grew, or plus "\n```\n\n";
        // at least room for the longest marker.
        section.slot = header_size(paths[i]) + std::max(section.size + 6, UNREADABLE_SECTION_END.size());
        section.offset = total;
        total += section.slot;
    }
    return total;
}

// Writes the header of path's section at to; answers its length.
std::size_t write_header(char* to, std::string_view path) {
    std::size_t n = 0;
    for (const std::string_view piece : {std::string_view("File: "), path, std::string_view("\n```"),
                                         extension_of(path), std::string_view("\n")}) {
        std::memcpy(to + n, piece.data(), piece.size());
        n += piece.size();
    }
    return n;
}

// Reads the file of a section into its slot at base and writes the section there: header,
// content read straight into place, end. A binary file's section is left for the
// compaction to write (its slot stays untouched); a read error makes the file binary,
// the answer is_likely_binary_file gives for a file that cannot be read, so each file is
// read once.
void fill_slot(char* base, const std::string& path, Section& section) {
    const std::size_t room = section.size + 1;  // one byte more tells that the file grew
    std::size_t got = 0;
    bool failed = false;
    const FileDescriptor file = open_for_reading(path.c_str());
    if (!file) failed = true;
    char* into = nullptr;
    // Reads on until got == upto; false at the file's end or on an error.
    const auto read_up_to = [&](std::size_t upto) {
        while (!failed && got < upto) {
            const ssize_t n = read_some(file.get(), into + got, upto - got);
            if (n < 0) failed = true;
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
            // A regular file answers short only at its end: stop once the known length is in.
            if (got >= section.size && got < upto) return false;
        }
        return !failed;
    };
    // The leading bytes first, on the stack; when they make the file binary the rest
    // cannot change that and is not read.
    char head[SNIFF_LENGTH];
    into = head;
    const bool more = read_up_to(std::min(room, SNIFF_LENGTH));
    if (failed || (got < room && head_looks_binary(std::string_view(head, std::min(got, SNIFF_LENGTH))))) {
        section.binary = true;
        return;
    }
    char* const start = base + section.offset;
    char* const content = start + write_header(start, path);
    std::memcpy(content, head, got);
    into = content;
    if (more) read_up_to(room);
    if (failed) {
        section.binary = true;
        return;
    }
    if (got == room) {
        section.grew = true;
        return;
    }
    const std::string_view text(content, got);
    section.not_utf8 = !util::is_valid_utf8(text);
    char* const end = content + (section.not_utf8 ? 0 : got);
    section.length = static_cast<std::size_t>(end + write_section_end(end, text, false, section.not_utf8) - start);
}

void append_header(std::string& out, std::string_view path) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + header_size(path),
                             [&](char* data, std::size_t) { return at + write_header(data + at, path); });
}

// The bytes of a binary file's section at to; answers their length.
std::size_t write_binary_section(char* to, std::string_view path) {
    const std::size_t n = write_header(to, path);
    std::memcpy(to + n, BINARY_SECTION_END.data(), BINARY_SECTION_END.size());
    return n + BINARY_SECTION_END.size();
}

// A section whose file grew after it was planned, read again into a buffer of its own.
std::string late_section(const std::string& path) {
    std::string out;
    append_header(out, path);
    const std::size_t content_start = out.size();
    const FileDescriptor file = open_for_reading(path.c_str());
    // Read to its end only while it is a regular file: a device put in its place never ends.
    struct ::stat st {};
    const int error = !file                                               ? errno
                      : ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ? EINVAL
                                                                           : append_whole_file(file.get(), out, 0);
    const std::string_view content(out.data() + content_start, out.size() - content_start);
    const bool binary = error != 0 || head_looks_binary(content.substr(0, SNIFF_LENGTH));
    const bool not_utf8 = !binary && !util::is_valid_utf8(content);
    if (not_utf8)
        warn(fmt::format("Warning: Failed to read file {} as UTF-8: stream did not contain valid UTF-8\n",
                         util::lossy_utf8(path)));
    if (binary || not_utf8) out.resize(content_start);
    char end[64];
    const std::size_t n = write_section_end(end, std::string_view(out).substr(content_start), binary, not_utf8);
    out.append(end, n);
    return out;
}

// Gives the pages of out's buffer beyond its text plus keep bytes back to the system: the
// slots of binary and shrunken files leave pages there that were written but hold
// nothing now. Their bytes read as zero afterwards, which is fine for unused capacity.
void release_unused_pages(std::string& out, std::size_t keep) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto used_end = reinterpret_cast<std::uintptr_t>(out.data()) + out.size() + keep;
    const auto capacity_end = reinterpret_cast<std::uintptr_t>(out.data()) + out.capacity();
    const std::uintptr_t from = (used_end + page - 1) / page * page;
    const std::uintptr_t to = capacity_end / page * page;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// Appends the content block to out. The files are read in parallel, each straight into
// its own slot of out's buffer; then, in selection order, the warnings are written and the
// sections moved together. out must have room for slots_total more bytes plus the tags.
void append_file_contents(std::string& out, const std::vector<std::string>& paths,
                          std::vector<Section>& sections, std::size_t slots_total) {
    constexpr std::string_view OPEN = "<file_contents>\n";
    constexpr std::string_view CLOSE = "</file_contents>";
    out += OPEN;
    const std::size_t base = out.size();
    out.resize_and_overwrite(base + slots_total, [](char*, std::size_t n) { return n; });
    char* const buffer = out.data() + base;
    platform::runtime::run_in_arena([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, paths.size(), 16), [&](const auto& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i)
                if (sections[i].regular) fill_slot(buffer, paths[i], sections[i]);
        });
    });

    std::size_t end = 0;  // of the sections moved so far, relative to base
    std::string tail;     // once a file outgrew its slot, the later sections go here
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const Section& section = sections[i];
        if (!section.regular) {
            warn(fmt::format("Warning: File does not exist: {}\n", util::quoted(paths[i])));
            continue;
        }
        if (section.grew) {
            tail += late_section(paths[i]);
            continue;
        }
        if (section.binary) {
            // Written now, in the slot's place: never longer than the slot, so it stays
            // clear of the slots not yet moved.
            if (!tail.empty()) {
                append_header(tail, paths[i]);
                tail += BINARY_SECTION_END;
            } else {
                end += write_binary_section(buffer + end, paths[i]);
            }
            continue;
        }
        if (section.not_utf8)
            warn(fmt::format("Warning: Failed to read file {} as UTF-8: stream did not contain valid UTF-8\n",
                             util::lossy_utf8(paths[i])));
        if (!tail.empty()) {
            tail.append(buffer + section.offset, section.length);
        } else {
            if (end != section.offset) std::memmove(buffer + end, buffer + section.offset, section.length);
            end += section.length;
        }
    }
    out.resize(base + end);
    release_unused_pages(out, tail.size() + CLOSE.size());
    out += tail;
    out += CLOSE;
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

BinaryTest binary_test(const std::filesystem::path& path) {
    // A path with a NUL byte names no file (the system would read it only up to the NUL).
    if (path.native().find('\0') != std::string::npos) return BinaryTest::Unreadable;
    // Only a regular file is opened: reading a device such as /dev/zero never ends, and
    // opening some (a watchdog, a tape) acts on the device.
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return BinaryTest::Unreadable;
    const FileDescriptor file = open_for_reading(path.c_str());
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return BinaryTest::Unreadable;
    std::array<char, SNIFF_LENGTH> head;
    std::size_t have = 0;
    while (have < head.size()) {
        const ssize_t n = read_some(file.get(), head.data() + have, head.size() - have);
        if (n < 0) return BinaryTest::Unreadable;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have == head.size()) {
        // The rest is read as well, a chunk at a time and dropped: a file that cannot be
        // read to its end is binary.
        thread_local std::array<char, 128 * 1024> chunk;
        for (;;) {
            const ssize_t n = read_some(file.get(), chunk.data(), chunk.size());
            if (n < 0) return BinaryTest::Unreadable;
            if (n == 0) break;
        }
    }
    return head_looks_binary(std::string_view(head.data(), have)) ? BinaryTest::Binary : BinaryTest::Text;
}

bool is_likely_binary_file(const std::filesystem::path& path) { return binary_test(path) != BinaryTest::Text; }

std::string build_file_content_string(const std::vector<std::string>& paths) {
    std::vector<Section> sections;
    const std::size_t slots = plan_sections(paths, sections);
    std::string out;
    out.reserve(slots + CONTENT_TAGS_SIZE);
    append_file_contents(out, paths, sections, slots);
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
    std::vector<Section> sections;
    const std::size_t slots = plan_sections(selected_file_paths, sections);
    constexpr std::string_view MAP_OPEN = "<file_map>\n";
    constexpr std::string_view MAP_CLOSE = "</file_map>\n\n";
    std::size_t tree_size = 0;
    if (tree) tree_size = MAP_OPEN.size() + dir_path.size() + 1 + tree_lines_size(*tree, 0) + MAP_CLOSE.size();
    std::string out;
    out.reserve(tree_size + slots + CONTENT_TAGS_SIZE);
    if (tree) {
        out += MAP_OPEN;
        out += dir_path;
        out += '\n';
        std::string prefix;
        append_tree_lines(out, *tree, prefix);
        out += MAP_CLOSE;
    }
    append_file_contents(out, selected_file_paths, sections, slots);
    return out;
}

std::expected<void, std::string> copy_to_clipboard(std::string text) {
    auto clipboard = platform::clipboard::Clipboard::open();
    if (!clipboard) return std::unexpected("Failed to access clipboard: " + clipboard.error());
    if (auto placed = clipboard->set_text(std::move(text)); !placed)
        return std::unexpected("Failed to copy to clipboard: " + placed.error());
    return {};
}

std::expected<void, std::string> copy_files_with_tree_to_clipboard(const std::string& dir_path,
                                                                   const std::vector<std::string>& selected_file_paths,
                                                                   const std::string& tree_option) {
    auto text = build_export_text(dir_path, selected_file_paths, tree_option);
    if (!text) return std::unexpected(std::move(text.error()));
    return copy_to_clipboard(std::move(*text));
}

}  // namespace forklume_lib::services::file_service
