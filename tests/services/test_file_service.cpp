/*
 * Tests the export of a workspace selection as text. build_export_text joins an optional file_map
 * block, drawn with box-drawing connectors from a scan of the workspace folder, to a file_contents
 * block holding one fenced section per selected file. copy_files_with_tree_to_clipboard puts the
 * same text on the clipboard. The tree option must be one of three exact strings and is checked
 * before anything is scanned or read. Other tests fix how a file is judged binary from its leading
 * bytes, which selections are skipped with a warning on standard error, and how FileTreeNode
 * values are rendered.
 */
#include "services/file_service.hpp"

#include "../support/x_clipboard.hpp"
#include "platform/util/text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fsvc = forklume_lib::services::file_service;
using forklume_lib::domain::FileTreeNode;
namespace util = forklume_lib::platform::util;
namespace fs = std::filesystem;

namespace {

// Creates a uniquely named folder under the system temp directory with mkdtemp and removes it,
// with everything inside, on destruction. The 0755 mode lets a child that drops to another user
// still reach the folder.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "forklume-export-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Creates any missing parent folders, then writes the bytes exactly; binary mode translates no
// line endings.
void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// What build_file_content_string writes for one text section.
std::string text_section(const std::string& path, const std::string& extension, const std::string& body) {
    // Every body ends in a line feed. For example, text_section("/t/a.c", "c", "x\n") gives "File:
    // /t/a.c\n```c\nx\n```\n\n".
    return "File: " + path + "\n```" + extension + "\n" + body + "```\n\n";
}

// The block has no line feed after its closing tag, so an export never ends in one.
std::string contents_block(const std::string& sections) {
    return "<file_contents>\n" + sections + "</file_contents>";
}

// The workspace of the worked example: <tmp>/p with src/main.c and README.
class WorkedExample : public ::testing::Test {
protected:
    // main.c is written without a trailing line feed, which is why content_block expects one
    // added. README is never selected, so only the include option shows it.
    void SetUp() override {
        dir = tmp.path() + "/p";
        main_c = dir + "/src/main.c";
        write_file(main_c, "int main(void) { return 0; }");
        write_file(dir + "/README", "read me\n");
    }
    std::string content_block() const {
        return contents_block(text_section(main_c, "c", "int main(void) { return 0; }\n"));
    }
    TempDir tmp;
    std::string dir, main_c;
};

// With include, the whole scanned tree appears under the workspace path, README included, with p
// as the single root. The 15 lines are two tags, the path, four tree lines, a blank line, then the
// contents tag, File line, two fences, the body, a blank line and the closing tag.
TEST_F(WorkedExample, IncludeDrawsTheWholeTreeInFifteenLines) {
    const auto text = fsvc::build_export_text(dir, {main_c}, "include");
    ASSERT_TRUE(text.has_value()) << text.error();
    const std::string expected = "<file_map>\n" + dir + "\n" +
                                 "\u2514\u2500\u2500 p\n"
                                 "    \u251c\u2500\u2500 src\n"
                                 "    \u2502   \u2514\u2500\u2500 main.c\n"
                                 "    \u2514\u2500\u2500 README\n"
                                 "</file_map>\n\n" +
                                 content_block();
    EXPECT_EQ(*text, expected);
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 14) << "15 lines, the last without a line feed";
}

// include-only-selected keeps only folders on a path to a selected file. README disappears, and
// src becomes p's last and only child, drawn with a corner and indented by spaces.
TEST_F(WorkedExample, IncludeOnlySelectedPrunesTheTree) {
    const auto text = fsvc::build_export_text(dir, {main_c}, "include-only-selected");
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "<file_map>\n" + dir + "\n" +
                         "\u2514\u2500\u2500 p\n"
                         "    \u2514\u2500\u2500 src\n"
                         "        \u2514\u2500\u2500 main.c\n"
                         "</file_map>\n\n" +
                         content_block());
}

// do-not-include drops the file_map block and the blank line after it.
TEST_F(WorkedExample, DoNotIncludeHasNoTreeBlock) {
    const auto text = fsvc::build_export_text(dir, {main_c}, "do-not-include");
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, content_block());
}

// An empty selection still writes both tags of each block. With include-only-selected, the tree is
// just the workspace path, since no branch leads to a selection.
TEST_F(WorkedExample, EmptySelections) {
    EXPECT_EQ(fsvc::build_export_text(dir, {}, "do-not-include").value(), "<file_contents>\n</file_contents>");
    EXPECT_EQ(fsvc::build_export_text(dir, {}, "include-only-selected").value(),
              "<file_map>\n" + dir + "\n</file_map>\n\n<file_contents>\n</file_contents>");
}

// The option is matched exactly, so a change of case, an empty string, a trailing space or
// underscores all fail.
TEST_F(WorkedExample, AnyOtherTreeOptionFailsBeforeAnythingIsScannedOrRead) {
    for (const std::string option : {"Include", "", "INCLUDE", "include ", "do_not_include"}) {
        testing::internal::CaptureStderr();
        // A missing folder and a missing file: a scan or a read would have said so.
        const auto text = fsvc::build_export_text(dir + "/gone", {dir + "/gone/x"}, option);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << option;
        ASSERT_FALSE(text.has_value()) << option;
        EXPECT_EQ(text.error(), "Invalid tree option");
        const auto copied = fsvc::copy_files_with_tree_to_clipboard(dir, {main_c}, option);
        ASSERT_FALSE(copied.has_value());
        EXPECT_EQ(copied.error(), "Invalid tree option");
    }
}

// Once the workspace folder is gone, both tree options fail with the scan's error, which quotes
// the path as util::quoted does.
TEST_F(WorkedExample, DeletedWorkspaceFailsWithTheScanError) {
    fs::remove_all(dir);
    for (const std::string option : {"include", "include-only-selected"}) {
        const auto text = fsvc::build_export_text(dir, {main_c}, option);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error(), "Directory does not exist or is not a directory: " + util::quoted(dir));
    }
}

// One file's section, and what standard error got, for contents at the edges of the rules.
TEST(FileContents, SectionsByContentAndName) {
    // Each case writes one file and compares its whole section and any warnings. The extension is
    // what follows the last dot, and it is empty for a dotfile, a name without a dot, or a
    // trailing dot. Line endings are kept, and a line feed is added after the last one. A NUL past
    // the first 2048 bytes is not examined, so zero-late.txt stays text. Bytes that fail UTF-8
    // decoding give a fixed line plus one warning.
    TempDir tmp;
    const std::string zero_late = std::string(2048, 'a') + std::string("\0tail", 5) + std::string(200000, 'b');
    const std::string latin1 = "caf\xe9 cr\xe8me br\xfbl\xe9" "e\n";
    const std::string two_ff = std::string("\f\f") + std::string(18, 'x');
    const std::string three_ff = std::string("\f\f\f") + std::string(17, 'x');
    const std::string utf8_warning_tail = " as UTF-8: stream did not contain valid UTF-8\n";
    const struct {
        std::string name, content, extension, body;
        bool warns = false;
    } cases[] = {
        {"e.txt", "", "txt", "\n"},
        {"crlf.txt", "one\r\ntwo\r\n", "txt", "one\r\ntwo\r\n"},
        {"cr.txt", "one\rtwo\r", "txt", "one\rtwo\r\n"},
        {"lf.rs", "fn main() {}\n", "rs", "fn main() {}\n"},
        {"unicode.md", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "md", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\n"},
        {"a.tar.gz", "x", "gz", "x\n"},
        {".bashrc", "x", "", "x\n"},
        {"Makefile", "x", "", "x\n"},
        {"trailing.", "x", "", "x\n"},
        {"two-ff.txt", two_ff, "txt", two_ff + "\n"},
        {"three-ff.txt", three_ff, "txt", "[Binary file]\n"},
        {"vt.txt", std::string("\v\v\v") + std::string(17, 'x'), "txt", "[Binary file]\n"},
        {"high.txt", "\x7f\x80\xff\x1f", "txt", "[Binary file]\n"},  // 1 of 4 counts: 25 %
        {"zero.bin", std::string("ab\0cd", 5), "bin", "[Binary file]\n"},
        {"zero-late.txt", zero_late, "txt", zero_late + "\n"},
        {"latin1.txt", latin1, "txt", "[Could not read content]\n", true},
    };
    for (const auto& c : cases) {
        const std::string path = tmp.path() + "/" + c.name;
        write_file(path, c.content);
        testing::internal::CaptureStderr();
        const std::string block = fsvc::build_file_content_string({path});
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(block == contents_block(text_section(path, c.extension, c.body))) << c.name;
        EXPECT_EQ(warnings, c.warns ? "Warning: Failed to read file " + path + utf8_warning_tail : "") << c.name;
    }
}

TEST(FileContents, SkipsWhatIsNoFileAndKeepsOrderAndDuplicates) {
    // Only paths that are regular files once links are followed get a section. The folder, the
    // missing file, the dangling link, the path holding a NUL and the link to /dev/zero each give
    // one warning instead, in selection order. Duplicates are kept, and the link gets its own
    // section under its own name with the .h extension.
    TempDir tmp;
    const std::string a = tmp.path() + "/dir/a.c", b = tmp.path() + "/b.h";
    write_file(a, "int a;\n");
    write_file(b, "int b;\n");
    const std::string link = tmp.path() + "/link.h", dangling = tmp.path() + "/dangling";
    fs::create_symlink(b, link);
    fs::create_symlink(tmp.path() + "/nowhere", dangling);
    const std::string folder = tmp.path() + "/dir", gone = tmp.path() + "/gone \"x\".c";
    const std::string zero = tmp.path() + "/zero.txt";  // a device: never read (it would never end)
    fs::create_symlink("/dev/zero", zero);

    testing::internal::CaptureStderr();
    const std::string block =
        fsvc::build_file_content_string({b, folder, a, gone, b, link, dangling, std::string("a\0b", 3), zero});
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(block, contents_block(text_section(b, "h", "int b;\n") + text_section(a, "c", "int a;\n") +
                                    text_section(b, "h", "int b;\n") + text_section(link, "h", "int b;\n")));
    EXPECT_EQ(warnings, "Warning: File does not exist: " + util::quoted(folder) + "\n" +
                            "Warning: File does not exist: " + util::quoted(gone) + "\n" +
                            "Warning: File does not exist: " + util::quoted(dangling) + "\n" +
                            "Warning: File does not exist: \"a\\0b\"\n" +
                            "Warning: File does not exist: " + util::quoted(zero) + "\n");
}

// /proc files claim a length of zero and then hold more: like a file that grew after it was
// first looked at, it is read whole, and the sections keep their order around it.
TEST(FileContents, FileLongerThanFirstSeenIsCopiedWhole) {
    TempDir tmp;
    const std::string a = tmp.path() + "/a.txt", b = tmp.path() + "/b.txt";
    write_file(a, "alpha\n");
    write_file(b, "beta");
    const std::string block = fsvc::build_file_content_string({a, "/proc/self/status", b});
    // /proc/self/status has no dot, so its fence names no language. Its exact text varies, so the
    // test checks the head, the tail and one field in between.
    const std::string head = "<file_contents>\n" + text_section(a, "txt", "alpha\n") +
                             "File: /proc/self/status\n```\nName:";
    const std::string tail = "```\n\n" + text_section(b, "txt", "beta\n") + "</file_contents>";
    ASSERT_GT(block.size(), head.size() + tail.size());
    EXPECT_EQ(block.substr(0, head.size()), head);
    EXPECT_EQ(block.substr(block.size() - tail.size()), tail);
    EXPECT_NE(block.find("\nThreads:"), std::string::npos);
}

// Root reads every file, so the unreadable case runs in a child that drops to nobody.
TEST(FileContents, UnreadableFileIsBinaryWithoutWarning) {
    TempDir tmp;
    const std::string path = tmp.path() + "/secret.txt";
    write_file(path, "private\n");
    ::chmod(path.c_str(), 0);
    // In the threadsafe style the child re-runs the test binary, so the setgid and setuid calls
    // change only that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 0 only if the unreadable file counts as binary and its section says so. The
    // empty-output pattern shows that no warning was printed. Exit 2 means root could not switch
    // to user and group 65534.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
            const bool as_binary = fsvc::is_likely_binary_file(path);
            const std::string block = fsvc::build_file_content_string({path});
            std::_Exit(as_binary && block == contents_block("File: " + path + "\n```txt\n[Binary file]\n```\n\n")
                           ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// Only the first 2048 bytes are examined. A NUL among them makes the file binary; otherwise it is
// binary when control bytes other than tab, LF and CR exceed a tenth of the bytes read. Worked: 2
// of 20 equals a tenth and stays text, 3 is over. 204 of 2048 is under 204.8, 205 is over. 1
// escape in 9 is over 0.9. An empty file is text.
TEST(BinaryTest, LeadingBytesDecide) {
    TempDir tmp;
    // Builds a string of the given length that starts with the given number of copies of the
    // control byte, followed by 'x' filler.
    const auto with_controls = [](std::size_t length, std::size_t controls, char control) {
        return std::string(controls, control) + std::string(length - controls, 'x');
    };
    const struct {
        std::string what, content;
        bool binary;
    } cases[] = {
        {"empty", "", false},
        {"exactly a tenth", with_controls(20, 2, '\f'), false},
        {"over a tenth", with_controls(20, 3, '\f'), true},
        {"204 of 2048", with_controls(2048, 204, '\x01'), false},
        {"205 of 2048", with_controls(2048, 205, '\x01'), true},
        {"controls past 2048 do not count", std::string(2048, 'x') + std::string(5000, '\x02'), false},
        {"tab, LF, CR never count", std::string(100, '\t') + std::string(100, '\n') + std::string(100, '\r'), false},
        {"DEL and high bytes never count", std::string(50, '\x7f') + std::string(50, '\xc3'), false},
        {"zero at 2047", std::string(2047, 'x') + '\0', true},
        {"zero at 2048", std::string(2048, 'x') + '\0', false},
        {"one escape in nine", with_controls(9, 1, '\x1b'), true},
    };
    for (const auto& c : cases) {
        const std::string path = tmp.path() + "/f";
        write_file(path, c.content);
        EXPECT_EQ(fsvc::is_likely_binary_file(path), c.binary) << c.what;
    }
    // What is no regular file once links are followed is answered at once, never read.
    const std::string fifo = tmp.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tmp.path() + "/zero");
    fs::create_symlink("/dev/urandom", tmp.path() + "/random");
    // Missing paths, folders, a FIFO and devices, reached directly or through links, are
    // Unreadable. is_likely_binary_file reports Unreadable as binary.
    for (const std::string& unreadable : {tmp.path() + "/missing", tmp.path(), fifo, tmp.path() + "/zero",
                                         tmp.path() + "/random", std::string("/dev/zero")}) {
        EXPECT_EQ(fsvc::binary_test(unreadable), fsvc::BinaryTest::Unreadable) << unreadable;
        EXPECT_TRUE(fsvc::is_likely_binary_file(unreadable)) << unreadable;
    }
    // binary_test separates the three outcomes that is_likely_binary_file folds into one bool.
    write_file(tmp.path() + "/b.bin", std::string("a\0b", 3));
    EXPECT_EQ(fsvc::binary_test(tmp.path() + "/b.bin"), fsvc::BinaryTest::Binary);
    write_file(tmp.path() + "/a.txt", "text");
    EXPECT_EQ(fsvc::binary_test(tmp.path() + "/a.txt"), fsvc::BinaryTest::Text);
    EXPECT_TRUE(fsvc::is_likely_binary_file(tmp.path() + std::string("/a.txt\0x", 8)))
        << "a path holding a NUL names no file";
}

// Builds a node with only its name set, used as a leaf.
FileTreeNode file(std::string name) {
    FileTreeNode node;
    node.name = std::move(name);
    return node;
}

// Builds a directory node whose children keep the given order.
FileTreeNode folder(std::string name, std::vector<FileTreeNode> children) {
    FileTreeNode node = file(std::move(name));
    node.is_directory = true;
    node.children = std::move(children);
    return node;
}

// Each line is the prefix, then a tee for a node with later siblings or a corner for the last one,
// then the name. Children sit under a vertical bar and three spaces when their parent has later
// siblings, and under four spaces when it is last. An empty folder draws like a file.
// generate_file_tree_text writes the root path line first, and nothing more when there are no
// nodes.
TEST(TreeDrawing, ConnectorsAndContinuations) {
    const std::vector<FileTreeNode> nodes = {
        folder("a", {folder("b", {file("c")}), file("d")}),
        folder("empty", {}),
        file("e"),
    };
    EXPECT_EQ(fsvc::render_tree_as_ascii(nodes, "> "),
              "> \u251c\u2500\u2500 a\n"
              "> \u2502   \u251c\u2500\u2500 b\n"
              "> \u2502   \u2502   \u2514\u2500\u2500 c\n"
              "> \u2502   \u2514\u2500\u2500 d\n"
              "> \u251c\u2500\u2500 empty\n"
              "> \u2514\u2500\u2500 e\n");
    EXPECT_EQ(fsvc::generate_file_tree_text("/w/p", {folder("p", {folder("q", {file("r")})})}),
              "/w/p\n\u2514\u2500\u2500 p\n    \u2514\u2500\u2500 q\n        \u2514\u2500\u2500 r\n");
    EXPECT_EQ(fsvc::generate_file_tree_text("/w/p", {}), "/w/p\n");
}

// Skips when no X display is set, then holds a forklume_test::ClipboardLock for the rest of the
// test, taken before the workspace is written.
class ExportToClipboard : public WorkedExample {
protected:
    void SetUp() override {
        if (!forklume_test::have_display()) GTEST_SKIP() << "DISPLAY is not set: no X server to hold a clipboard";
        lock_.emplace();
        WorkedExample::SetUp();
    }
    std::optional<forklume_test::ClipboardLock> lock_;
};

// A file of at least 3 MiB of multi-byte UTF-8 lines with CRLF endings is selected along with
// main.c. For each option, the clipboard as read back by xclip must equal build_export_text byte
// for byte.
TEST_F(ExportToClipboard, AnotherProgramPastesTheExportText) {
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i)
        big += std::to_string(i) + " \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 \xd7\xa2\xd7\x91 e\xcc\x81\r\n";
    write_file(dir + "/big.txt", big);
    const std::vector<std::string> selection = {main_c, dir + "/big.txt"};
    for (const std::string option : {"include", "include-only-selected", "do-not-include"}) {
        const auto copied = fsvc::copy_files_with_tree_to_clipboard(dir, selection, option);
        ASSERT_TRUE(copied.has_value()) << copied.error();
        const std::string pasted = forklume_test::xclip_read();
        EXPECT_TRUE(pasted == fsvc::build_export_text(dir, selection, option).value()) << option;
    }
}

// Neither the rejected option nor the failed scan after the workspace is deleted replaces what the
// clipboard held.
TEST_F(ExportToClipboard, FailedExportLeavesTheClipboardAsItWas) {
    forklume_test::xclip_write("held before");
    EXPECT_EQ(fsvc::copy_files_with_tree_to_clipboard(dir, {main_c}, "Include").error(), "Invalid tree option");
    fs::remove_all(dir);
    EXPECT_FALSE(fsvc::copy_files_with_tree_to_clipboard(dir, {main_c}, "include").has_value());
    EXPECT_EQ(forklume_test::xclip_read(), "held before");
}

TEST(ExportWithoutDisplay, CopyFailsToAccessTheClipboard) {
    // In a child with no display variables and the GTK backend set to X11, copy_to_clipboard must
    // fail. The child prints the error and exits 0 only on failure, and the pattern requires
    // exactly the no-display message.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("GDK_BACKEND", "x11", 1);
            const auto copied = fsvc::copy_to_clipboard(std::string("text"));
            std::fprintf(stderr, "%s", copied ? "copied" : copied.error().c_str());
            std::exit(copied ? 1 : 0);
        },
        ::testing::ExitedWithCode(0),
        "^Failed to access clipboard: no display could be opened \\(DISPLAY is not set\\)$");
}

}  // namespace
