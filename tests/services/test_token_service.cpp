/*
 * Tests the token service: the bulk count over a list of paths backed by a shared cache, the
 * single-file count, the streamed file count, and the pass that fills counts into a file tree.
 * Fixture gives each test a fresh data folder, a cache loaded from it and a log capture, plus
 * helpers that write files under ws/, look up cache entries by path and modification seconds, and
 * search log lines under target T. Expected counts come from a fresh tokenizer run over the same
 * text in memory, so the tests check agreement rather than fixed numbers. cache.dat stays absent
 * after the single count, after the tree pass, and after a bulk call of an empty list.
 */
#include "services/token_service.hpp"

#include "platform/util/text.hpp"
#include "services/tree_service.hpp"

#include "../support/data_home.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <regex>
#include <map>
#include <set>

namespace ts = forklume_lib::services::token_service;
namespace cs = forklume_lib::services::cache_service;
namespace fs = std::filesystem;
namespace util = forklume_lib::platform::util;
using test_support::DataHome;
using test_support::LogCapture;
using test_support::read_bytes;
using test_support::write_bytes;

namespace {

// Log target used to pick this service's lines out of the capture.
constexpr std::string_view T = "forklume_lib::services::token_service";

// Reference count: builds a new tokenizer and counts the whole text in memory. The file-based
// counts must equal this.
std::uint64_t tokens_of(std::string_view text) { return ts::build_tokenizer()->count(text); }

// Sets both access and modification time to secs whole seconds, following symlinks because the
// flags are 0. A failing call is recorded as a fatal test failure.
void set_mtime(const fs::path& p, time_t secs) {
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A data folder, a loaded cache and a log capture, with files under files().
struct Fixture {
    // Declared before state, and members are built in declaration order, so this test's data
    // folder is in place before the cache is loaded.
    DataHome home;
    // Held through a shared pointer so the same state can be passed to concurrent calls and
    // inspected afterwards.
    std::shared_ptr<cs::CacheState> state = std::make_shared<cs::CacheState>(cs::load_cache());
    LogCapture log;

    fs::path files() const { return home.home() / "ws"; }
    // Writes content under ws/ and returns the full path string. That string is the key used in
    // TokenCounts and in the cache.
    std::string file(const std::string& name, std::string_view content) const {
        write_bytes(files() / name, content);
        return (files() / name).string();
    }
    // Runs the bulk count. An error becomes a test failure plus an empty map, so callers can
    // compare the result directly.
    ts::TokenCounts bulk(const std::vector<std::string>& paths) {
        auto r = ts::calculate_tokens_for_files(paths, *state);
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(ts::TokenCounts{});
    }
    std::vector<std::string> lines(std::string_view level) const { return log.messages(level, T); }
    bool logged(std::string_view level, const std::string& message) const {
        const auto l = lines(level);
        return std::find(l.begin(), l.end(), message) != l.end();
    }
    std::size_t times(std::string_view level, const std::string& message) const {
        const auto l = lines(level);
        return static_cast<std::size_t>(std::count(l.begin(), l.end(), message));
    }
    // Looks up the cache entry for path at the given modification seconds; nullopt means no usable
    // entry. value() unwraps the outer result, so a lookup error throws.
    std::optional<std::uint64_t> cached(const std::string& path, std::uint64_t secs) {
        return cs::check_cache(path, secs, *state).value();
    }
    // Current modification time in whole seconds, the unit the cache compares against.
    std::uint64_t secs(const std::string& path) const { return cs::get_current_modified_secs(path).value(); }
};

// Contains literal special-token markers, so the file counts must treat them exactly as the
// in-memory count does.
const std::string kText = "int main() {\n    return 0; // it's <|endoftext|> and <|im_start|>\n}\n";
// Starts with an ELF header that includes NUL bytes. The explicit length 7 keeps the NULs, which a
// plain C string would cut off.
const std::string kBinary = std::string("\x7f" "ELF\0\0\x01", 7) + std::string(100, 'x');

}  // namespace

// An empty list answers an empty map. It logs one DEBUG line numbering the call and one saying
// everything came from the cache, logs no INFO, and writes no cache file.
TEST(BulkCount, EmptyListAnswersNothingAndSavesNothing) {
    Fixture f;
    EXPECT_TRUE(f.bulk({}).empty());
    const auto debug = f.lines("DEBUG");
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_TRUE(std::regex_match(debug[0], std::regex(R"(calculate_tokens_for_files\(\) call #\d+)"))) << debug[0];
    EXPECT_EQ(debug[1], "All token counts retrieved from cache.");
    EXPECT_TRUE(f.lines("INFO").empty());
    EXPECT_FALSE(fs::exists(f.home.file("cache.dat")));
}

// The first call misses both files, counts them in one batch of 2 and saves the cache. The second
// call lists them in the other order, hits both, logs no INFO and leaves cache.dat byte for byte
// as it was.
TEST(BulkCount, CountsMissesThenAnswersFromTheCacheWithoutTasksOrSaving) {
    Fixture f;
    const auto a = f.file("a.cpp", kText);
    const auto b = f.file("sub/b.md", "héllo wörld\r\n\r\n  \xEF\xBB\xBFtail  ");
    const auto first = f.bulk({a, b});
    EXPECT_EQ(first, (ts::TokenCounts{{a, tokens_of(kText)}, {b, tokens_of("héllo wörld\r\n\r\n  \xEF\xBB\xBFtail  ")}}));
    EXPECT_TRUE(f.logged("DEBUG", "Cache miss/stale for " + a + ". Will calculate."));
    EXPECT_TRUE(f.logged("INFO", "Calculating tokens for 2 files..."));
    EXPECT_TRUE(f.logged("INFO", "Saving updated token cache..."));
    EXPECT_EQ(f.cached(a, f.secs(a)), tokens_of(kText));
    const std::string stored = read_bytes(f.home.file("cache.dat"));
    EXPECT_NE(stored.find(a), std::string::npos);

    f.log.clear();
    EXPECT_EQ(f.bulk({b, a}), first);
    EXPECT_TRUE(f.logged("DEBUG", "Cache hit for " + a + ": " + std::to_string(tokens_of(kText)) + " tokens"));
    EXPECT_TRUE(f.logged("DEBUG", "All token counts retrieved from cache."));
    EXPECT_TRUE(f.lines("INFO").empty());  // no batch line, no save
    EXPECT_EQ(read_bytes(f.home.file("cache.dat")), stored);

    // A changed time makes the entry stale.
    set_mtime(a, static_cast<time_t>(f.secs(a) + 10));
    // The stored seconds no longer match the file's new time, 10 seconds later, so the entry is
    // counted again.
    f.log.clear();
    f.bulk({a});
    EXPECT_TRUE(f.logged("DEBUG", "Cache miss/stale for " + a + ". Will calculate."));
}

// A binary file, a folder and a missing path all answer 0 and are logged as binary. Only the
// binary file gets a cache entry of 0. The missing path has no modification time and logs an
// ERROR, and the folder cannot be read. None of the three reaches the counting batch.
TEST(BulkCount, BinaryFilesFoldersAndMissingFilesCountZero) {
    Fixture f;
    const auto bin = f.file("x.bin", kBinary);
    const auto folder = (f.files() / "sub").string();
    fs::create_directories(folder);
    const auto missing = (f.files() / "gone.txt").string();
    EXPECT_EQ(f.bulk({bin, folder, missing}), (ts::TokenCounts{{bin, 0}, {folder, 0}, {missing, 0}}));
    for (const auto& p : {bin, folder, missing}) EXPECT_TRUE(f.logged("INFO", "Skipping binary file: " + p)) << p;
    EXPECT_EQ(f.lines("ERROR"),
              std::vector<std::string>{"Could not get modification time for binary file " + missing + ". Not caching."});
    EXPECT_EQ(f.cached(bin, f.secs(bin)), 0u);
    EXPECT_EQ(f.cached(folder, f.secs(folder)), std::nullopt) << "a folder cannot be read: no count to keep";
    EXPECT_TRUE(f.logged("DEBUG", "Could not read " + folder + ". Not caching."));
    EXPECT_FALSE(f.logged("INFO", "Calculating tokens for 1 files..."));
    // A binary file is written again, and the cache saved, on every call.
    f.log.clear();
    f.bulk({bin});
    EXPECT_TRUE(f.logged("INFO", "Saving updated token cache..."));
}

// Links to devices (which the tree lists as files) and FIFOs are answered 0 at once: a
// read of /dev/zero would never end. Nothing is cached for what could not be read.
TEST(BulkCount, DevicesAndFifosAreZeroWithoutBeingRead) {
    Fixture f;
    fs::create_directories(f.files());
    std::vector<std::string> paths;
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        paths.push_back((f.files() / fs::path(device).filename()).string() + ".txt");
        fs::create_symlink(device, paths.back());
    }
    paths.push_back((f.files() / "pipe").string());
    // Opening a FIFO that has no writer for reading blocks, so it too must be refused before any
    // read.
    ASSERT_EQ(::mkfifo(paths.back().c_str(), 0600), 0);
    const auto text = f.file("a.txt", kText);
    // Results are keyed by path, so the order of the request does not matter.
    EXPECT_EQ(f.bulk({paths[0], text, paths[1], paths[2]}),
              (ts::TokenCounts{{paths[0], 0}, {paths[1], 0}, {paths[2], 0}, {text, tokens_of(kText)}}));
    for (const auto& p : paths) {
        EXPECT_TRUE(f.logged("INFO", "Skipping binary file: " + p)) << p;
        EXPECT_EQ(f.cached(p, f.secs(p)), std::nullopt) << p;
        // The single count refuses these paths with the same message it gives for a missing path,
        // with the path quoted.
        EXPECT_EQ(ts::calculate_file_tokens(p, *f.state).error(), "File does not exist: " + util::quoted(p));
    }
    EXPECT_TRUE(f.lines("ERROR").empty());
    // The tree lists them as files; its token pass answers them 0 too.
    auto tree = forklume_lib::services::tree_service::get_file_tree(f.files().string(), true);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    std::map<std::string, std::optional<std::uint64_t>> counts;
    for (const auto& node : *tree->front().children) counts[node.name] = node.token_count;
    EXPECT_EQ(counts, (std::map<std::string, std::optional<std::uint64_t>>{
                          {"a.txt", tokens_of(kText)}, {"pipe", 0}, {"urandom.txt", 0}, {"zero.txt", 0}}));
    // Read after the binary test (the path replaced in between), a device is refused too.
    EXPECT_EQ(ts::count_file_tokens(paths[0], nullptr).error(), "not a regular file");
}

// A file that cannot be read counts 0 but is not cached: once it is readable (its
// modification time unchanged by the permission fix) it is counted. Root reads every file,
// so this runs in a child that drops to nobody.
TEST(BulkCount, UnreadableFileIsNotCached) {
    // Mode 0 removes every permission. The parent folders are set to 0755 so the dropped user can
    // still reach the file.
    Fixture f;
    const auto secret = f.file("secret.txt", kText);
    ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
    for (const auto& dir : {f.home.home(), f.files()}) ::chmod(dir.c_str(), 0755);
    // In threadsafe style the child re-runs the test binary up to this statement, so it builds its
    // own fixture before dropping root.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each nonzero exit code names the step that failed. The bulk count answers 0 without caching,
    // and a following single count also answers 0 and leaves no entry.
    EXPECT_EXIT(
        {
            if (!test_support::drop_root()) std::_Exit(2);
            if (f.bulk({secret}) != ts::TokenCounts{{secret, 0}}) std::_Exit(3);
            if (f.cached(secret, f.secs(secret))) std::_Exit(4);
            if (ts::calculate_file_tokens(secret, *f.state) != 0u) std::_Exit(5);
            if (f.cached(secret, f.secs(secret))) std::_Exit(6);
            if (!f.logged("DEBUG", "Could not read " + secret + ". Not caching.")) std::_Exit(7);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Restoring read permission leaves the modification time unchanged. The bulk call that follows
    // returns the real count, so no 0 was stored for the file.
    ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
    EXPECT_EQ(f.bulk({secret}), (ts::TokenCounts{{secret, tokens_of(kText)}}));
}

// Both copies enter the batch, as the log reports 2 files, but they merge into one key in the
// result.
TEST(BulkCount, DuplicatesGiveOneKeyButAreCountedTwice) {
    Fixture f;
    const auto a = f.file("a.txt", kText);
    EXPECT_EQ(f.bulk({a, a}), (ts::TokenCounts{{a, tokens_of(kText)}}));
    EXPECT_TRUE(f.logged("INFO", "Calculating tokens for 2 files..."));
}

// Latin-1 bytes pass the binary test but fail UTF-8 decoding. Each call logs two ERROR lines,
// answers 0 and caches nothing, so the second call repeats the same work. The word 'fine' counts
// as one token.
TEST(BulkCount, InvalidUtf8ThatPassesTheBinaryTestIsZeroAndNeverCached) {
    Fixture f;
    const auto bad = f.file("latin1.txt", "caf\xE9 cr\xE8me\n");
    const auto good = f.file("good.txt", "fine");
    for (int call = 0; call < 2; ++call) {
        f.log.clear();
        EXPECT_EQ(f.bulk({bad, good}), (ts::TokenCounts{{bad, 0}, {good, 1}}));
        EXPECT_EQ(f.lines("ERROR"), (std::vector<std::string>{
                                        "Failed to read file " + bad + ": stream did not contain valid UTF-8",
                                        "Token calculation failed for " + bad + ": stream did not contain valid UTF-8"}));
        EXPECT_EQ(f.cached(bad, f.secs(bad)), std::nullopt);
    }
}

// A modification time of 0 seconds counts as invalid for a text file, which is still counted but
// logs an ERROR and is not cached. The binary file's 0 count is cached at 0 seconds.
TEST(BulkCount, ZeroSecondsAreNotCachedForTextButAreForBinaryFiles) {
    Fixture f;
    const auto text = f.file("old.txt", kText);
    const auto bin = f.file("old.bin", kBinary);
    set_mtime(text, 0);
    set_mtime(bin, 0);
    EXPECT_EQ(f.bulk({text, bin}), (ts::TokenCounts{{text, tokens_of(kText)}, {bin, 0}}));
    EXPECT_EQ(f.lines("ERROR"),
              std::vector<std::string>{"Could not get valid modification time for " + text + ". Not caching."});
    EXPECT_EQ(f.cached(text, 0), std::nullopt);
    EXPECT_EQ(f.cached(bin, 0), 0u);
}

// Two bulk calls over the same 40 files run at once on one shared state. Both must return every
// count, and each logs its own call number, so the numbers differ across threads.
TEST(BulkCount, ConcurrentCallsAnswerAlikeWithDistinctCallNumbers) {
    Fixture f;
    std::vector<std::string> paths;
    ts::TokenCounts expected;
    for (int i = 0; i < 40; ++i) {
        // File i ends with i extra 'z' characters, so the 40 files have distinct contents.
        const std::string content = kText + std::string(static_cast<std::size_t>(i), 'z') + "\n";
        paths.push_back(f.file("f" + std::to_string(i) + ".txt", content));
        expected[paths.back()] = tokens_of(content);
    }
    auto run = [&] { return ts::calculate_tokens_for_files(paths, *f.state); };
    auto one = std::async(std::launch::async, run);
    auto two = std::async(std::launch::async, run);
    EXPECT_EQ(one.get().value(), expected);
    EXPECT_EQ(two.get().value(), expected);
    std::set<std::string> numbers;
    for (const auto& l : f.lines("DEBUG"))
        if (l.starts_with("calculate_tokens_for_files() call #")) numbers.insert(l);
    EXPECT_EQ(numbers.size(), 2u);
}

// The single count logs cache hits and misses at INFO rather than DEBUG, caches the binary file's
// 0, and never writes cache.dat. A folder and a missing path both fail as 'File does not exist',
// with the path quoted and inner quotes escaped.
TEST(SingleCount, FollowsItsOwnOrderAndNeverSaves) {
    Fixture f;
    const auto a = f.file("a.txt", kText);
    const auto bin = f.file("b.bin", kBinary);
    const auto bad = f.file("c.txt", "\xFF\xFEnot utf-8");
    EXPECT_EQ(ts::calculate_file_tokens(a, *f.state).value(), tokens_of(kText));
    EXPECT_TRUE(f.logged("INFO", "Cache miss/stale for " + a + ". Calculating tokens..."));
    EXPECT_EQ(ts::calculate_file_tokens(a, *f.state).value(), tokens_of(kText));
    EXPECT_TRUE(f.logged("INFO", "Cache hit for " + a + ": " + std::to_string(tokens_of(kText)) + " tokens"));
    EXPECT_EQ(ts::calculate_file_tokens(bin, *f.state).value(), 0u);
    EXPECT_TRUE(f.logged("INFO", "Skipping binary file: " + bin));
    EXPECT_EQ(f.cached(bin, f.secs(bin)), 0u);
    EXPECT_EQ(ts::calculate_file_tokens(bad, *f.state).error(),
              "Failed to read file: stream did not contain valid UTF-8");
    const auto folder = f.files().string();
    const auto missing = (f.files() / "no \"such\" file").string();
    EXPECT_EQ(ts::calculate_file_tokens(folder, *f.state).error(), "File does not exist: \"" + folder + "\"");
    EXPECT_EQ(ts::calculate_file_tokens(missing, *f.state).error(),
              "File does not exist: \"" + f.files().string() + "/no \\\"such\\\" file\"");
    EXPECT_FALSE(fs::exists(f.home.file("cache.dat")));
    for (const auto& level : {"DEBUG", "ERROR"}) EXPECT_TRUE(f.lines(level).empty()) << level;
}

TEST(FileCount, StreamedChunksGiveTheWholeTextsCount) {
    DataHome home;
    // Counting a file must equal the in-memory count of its whole text, however the read splits it
    // into chunks.
    const auto enc = ts::build_tokenizer().value();
    // Over three chunks of lines, and one long line that no place may cut.
    std::string lines;
    // Grows to at least 13 << 20 bytes, that is 13 MiB. Every line carries a two-byte UTF-8
    // character that a cut must not split.
    for (int i = 0; lines.size() < (13u << 20); ++i)
        lines += "    value_" + std::to_string(i % 977) + " = compute(x, 'y');  // \xCE\xBB\n\n\t}\n";
    // 9 << 20 bytes of 'a' with a space every 97 bytes and no newline at all.
    std::string one_line(9u << 20, 'a');
    for (std::size_t i = 0; i < one_line.size(); i += 97) one_line[i] = ' ';
    // Within one chunk, counted in pieces side by side: short lines, and lines so long that
    // the first place to cut lies beyond the first piece.
    const std::string short_lines = lines.substr(0, (1u << 20) + 12345);
    std::string long_lines;
    // Starting at index 1 skips the space at index 0. The five lines are 614400 + 7i bytes long
    // for i = 0 to 4, and each ends with a newline.
    for (int i = 0; i < 5; ++i) long_lines += one_line.substr(1, (600u << 10) + 7 * i) + "\n";  // from an "a"
    for (const auto& [name, text] : {std::pair{"lines.txt", lines}, std::pair{"line.txt", one_line},
                                     std::pair{"short-lines.txt", short_lines}, std::pair{"long-lines.txt", long_lines}}) {
        const auto path = home.home() / name;
        write_bytes(path, text);
        // count_file_tokens takes the encoder by pointer and returns either the count or the error
        // text.
        EXPECT_EQ(ts::count_file_tokens(path.string(), &enc).value(), enc.count(text)) << name;
    }
    // Invalid UTF-8 far past the first chunk is still found.
    write_bytes(home.home() / "late.txt", lines + "\xC3");
    // The lone lead byte at the very end makes the whole count fail rather than return the count
    // of the text before it.
    EXPECT_EQ(ts::count_file_tokens((home.home() / "late.txt").string(), &enc).error(),
              "stream did not contain valid UTF-8");
    // Open failures come back as the OS message followed by its errno number.
    EXPECT_EQ(ts::count_file_tokens((home.home() / "none").string(), &enc).error(),
              "No such file or directory (os error 2)");
    EXPECT_EQ(ts::count_file_tokens(home.home().string(), &enc).error(), "Is a directory (os error 21)");
}

// The tree pass fills a count into each file node, 0 for binary and undecodable files. The root
// gets the sum, and folder a stays nullopt. A failed read is reported on stderr rather than in the
// log, and the cache file is never written.
TEST(TreePass, CountsEveryFileAndTheRootCoversTheWholeTree) {
    Fixture f;
    f.file("top.txt", "top level");
    f.file("a/inner.cpp", kText);
    f.file("a/b/deep.md", "deep\n");
    f.file("a/b/blob.dat", kBinary);
    f.file("a/b/bad.txt", "\xE9t\xE9");
    testing::internal::CaptureStderr();
    auto tree = forklume_lib::services::tree_service::get_file_tree(f.files().string(), true);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tree.has_value()) << tree.error();
    const auto& root = tree->front();
    std::vector<ts::FileTreeNode*> files;
    // Copied into a mutable vector, since collect_file_nodes collects non-const pointers to its
    // nodes.
    auto children = *root.children;
    ts::collect_file_nodes(children, files);
    std::map<std::string, std::optional<std::uint64_t>> counts;
    for (const auto* n : files) counts[n->name] = n->token_count;
    EXPECT_EQ(counts, (std::map<std::string, std::optional<std::uint64_t>>{{"top.txt", tokens_of("top level")},
                                                                            {"inner.cpp", tokens_of(kText)},
                                                                            {"deep.md", tokens_of("deep\n")},
                                                                            {"blob.dat", 0},
                                                                            {"bad.txt", 0}}));
    // The binary and bad files add 0, so the root equals the sum of the three text counts.
    EXPECT_EQ(root.token_count, tokens_of("top level") + tokens_of(kText) + tokens_of("deep\n"));
    const auto& a = children.front();
    EXPECT_TRUE(a.is_directory);
    EXPECT_EQ(a.token_count, std::nullopt);
    EXPECT_EQ(err, "Warning: Failed to read file " + (f.files() / "a/b/bad.txt").string() +
                       ": stream did not contain valid UTF-8\n");
    EXPECT_TRUE(f.logged("DEBUG", "Skipping binary file in fill_tokens_in_tree: " + (f.files() / "a/b/blob.dat").string()));
    EXPECT_FALSE(fs::exists(f.home.file("cache.dat")));  // the tree pass never touches the cache

    // Without token counting, the root's count stays nullopt.
    auto plain = forklume_lib::services::tree_service::get_file_tree(f.files().string(), false);
    EXPECT_EQ(plain->front().token_count, std::nullopt);
}

TEST(TreePass, CollectListsFilesDepthFirstInListOrder) {
    using Node = ts::FileTreeNode;
    // The third argument holds the children and the fourth marks a folder. A file has no children.
    auto file = [](std::string n) { return Node{n, n, std::nullopt, false, std::nullopt, std::nullopt}; };
    std::vector<Node> tree = {Node{"d", "d", std::vector<Node>{file("d1"), Node{"e", "e", std::vector<Node>{file("e1")}, true, {}, {}}, file("d2")}, true, {}, {}},
                              Node{"empty", "empty", std::nullopt, true, {}, {}}, file("top")};
    std::vector<Node*> out;
    // Files are listed depth first in list order. Folders, empty ones included, add only the files
    // beneath them.
    ts::collect_file_nodes(tree, out);
    std::vector<std::string> names;
    for (const auto* n : out) names.push_back(n->name);
    EXPECT_EQ(names, (std::vector<std::string>{"d1", "e1", "d2", "top"}));
}
