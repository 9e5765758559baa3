/*
 * Tests the tree service, which scans a folder into one root FileTreeNode whose children are
 * sorted folders first and then by bytes, and which drops entries matched by built-in patterns or
 * the root .gitignore. Each test builds a fixture in a TempDir, runs a scan or a helper on it, and
 * compares the result as text: shape and visit turn trees into strings and sets. Most tests are
 * tables that pair a setup with an expected shape or message. Two tests check against separate
 * references: git ls-files on seeded random trees, and a plain readdir walk for the side-by-side
 * scan. The locked-folder test forks and drops root so that permission bits apply.
 */
#include "services/file_service.hpp"
#include "services/tree_service.hpp"
#include "platform/util/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ts = forklume_lib::services::tree_service;
namespace fs_ = forklume_lib::services::file_service;
using forklume_lib::domain::FileTreeNode;
using forklume_lib::domain::file_tree_node::to_json_text;

namespace {

// A temporary folder; every helper takes a path relative to it and makes parents.
struct TempDir {
    // Holds the folder that mkdtemp created; every helper below builds on it.
    std::string path;
    // mkdtemp rewrites the six X characters inside the buffer, so tmpl must be a mutable string;
    // with the default tag the result looks like /tmp/fk-tree-a1B2c3.
    explicit TempDir(const char* tag = "fk-tree") {
        std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Full permissions are restored on the top folder only, then remove_all runs; both calls
        // take ec, so the destructor never throws.
        std::filesystem::permissions(path, std::filesystem::perms::all, ec);
        std::filesystem::remove_all(path, ec);
    }
    // Joins with a single slash, so at("a/b") is path + "/a/b"; rel is not checked.
    std::string at(const std::string& rel) const { return path + "/" + rel; }
    // Creates each missing ancestor of rel but not rel itself; with no error_code passed, a
    // failure throws.
    void parents(const std::string& rel) const {
        std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    }
    // The default content is the single byte x; the ofstream temporary closes at the end of the
    // statement, so the file is complete before the next helper call.
    void file(const std::string& rel, const std::string& bytes = "x") const {
        parents(rel);
        std::ofstream(at(rel), std::ios::binary) << bytes;
    }
    // Creates the folder and all its parents, so dir("empty/deeper") makes both levels.
    void dir(const std::string& rel) const { std::filesystem::create_directories(at(rel)); }
    // The target text is stored as given, so a relative target like "real" resolves against the
    // link's own folder; ASSERT_EQ here returns only from this helper, not from the test.
    void link(const std::string& rel, const std::string& target) const {
        parents(rel);
        ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
    }
};

// The shape of a tree: files by name, folders as name/(children...), space-separated.
std::string shape(const std::vector<FileTreeNode>& nodes) {
    // Builds the text by recursion; a folder node with no children vector prints !no-children, so
    // a broken node shows in the compared string instead of crashing.
    std::string out;
    for (const auto& n : nodes) {
        if (!out.empty()) out += ' ';
        out += n.name;
        // Example: a folder src holding a.c and b.c gives src/(a.c b.c).
        if (n.is_directory) out += "/(" + (n.children ? shape(*n.children) : std::string("!no-children")) + ")";
    }
    return out;
}

// The root's children shape, checking the one-root invariants on the way.
std::string scanned_shape(const std::string& root) {
    // Every call in this file passes false as the second argument.
    auto tree = ts::get_file_tree(root, false);
    // A failed scan is folded into the returned text, so a table can compare errors and shapes the
    // same way.
    if (!tree) return "error: " + tree.error();
    // The scan must give exactly one root: a folder with a modification time and no token count.
    EXPECT_EQ(tree->size(), 1u);
    const auto& r = tree->front();
    EXPECT_TRUE(r.is_directory);
    EXPECT_TRUE(r.last_modified.has_value());
    EXPECT_FALSE(r.token_count.has_value());
    // A root with nothing kept has no children vector at all rather than an empty one, and that
    // case yields the empty shape.
    if (r.children) {
        EXPECT_FALSE(r.children->empty());
    }
    return r.children ? shape(*r.children) : "";
}

// Pre-order: f sees each node before its contents, so a parent is always visited before its
// children.
void visit(const std::vector<FileTreeNode>& nodes, const std::function<void(const FileTreeNode&)>& f) {
    for (const auto& n : nodes) {
        f(n);
        if (n.children) visit(*n.children, f);
    }
}

}  // namespace

// Each case gets its own TempDir; the first three show that folders with no kept entries are
// pruned, so the root ends up with no children and the shape is empty.
TEST(TreeService, ScanShapes) {
    const struct {
        const char* what;
        std::function<void(const TempDir&)> setup;
        std::string want;
    } cases[] = {
        {"empty folder", [](const TempDir&) {}, ""},
        {"only an empty subfolder", [](const TempDir& t) { t.dir("empty/deeper"); }, ""},
        {"only ignored entries", [](const TempDir& t) { t.file("a.log"); t.file("node_modules/x.js"); }, ""},
        {"folders first, then byte order",
         [](const TempDir& t) {
             // Expected order: folders before files, then raw bytes, so Zeta.md (Z is 0x5A) comes
             // before alpha.md (a is 0x61).
             t.file("src/b.c"); t.file("src/a.c"); t.file("Zeta.md"); t.file("alpha.md"); t.file("lib/x");
         },
         "lib/(x) src/(a.c b.c) Zeta.md alpha.md"},
        {"a prefix sorts first; bytes, not letters",
         [](const TempDir& t) {
             // A prefix sorts first (a, then a.b, then ab, since . is 0x2E and below b), B comes
             // before every lowercase name, and the last name sorts at the end because its first
             // byte is above 0x7F.
             t.file("ab"); t.file("a"); t.file("a.b"); t.file("B"); t.file("\xc3\xa9"); t.file("z");
         },
         "B a a.b ab z \xc3\xa9"},
        {"built-in folders at any depth; files of those names stay",
         [](const TempDir& t) {
             // Per the expected shape, folders named build, dist, node_modules, target, .git and
             // .vscode are dropped at any depth, while files named build, dist and .git stay.
             t.file("build/out.o"); t.file("dist/app.js"); t.file("deep/node_modules/m/i.js");
             t.file("deep/target/t"); t.file("deep/keep.c"); t.file("sub/build"); t.file("sub/dist");
             // Both the .DS_Store file at the root and the .DS_Store folder are dropped, so x
             // loses its only content and is pruned.
             t.file(".git/config"); t.file("inner/.git"); t.file(".vscode/s.json"); t.file(".DS_Store");
             t.file("x/.DS_Store/y");
         },
         "deep/(keep.c) inner/(.git) sub/(build dist)"},
        {"matching is case-sensitive",
         [](const TempDir& t) { t.file("photo.PNG"); t.file("photo.png"); t.file("a.Log"); },
         "a.Log photo.PNG"},
        {"built-in patterns win over \"!\" lines",
         [](const TempDir& t) {
             // The "!" lines cannot bring back debug.log or dist; only .gitignore itself remains.
             t.file(".gitignore", "!*.log\n!dist/\n!debug.log\n"); t.file("debug.log"); t.file("dist/a");
         },
         ".gitignore"},
        {".gitignore decides for the rest; subfolder .gitignore files have no effect",
         [](const TempDir& t) {
             // docs/ drops the folder, *.tmp drops x.tmp but !keep.tmp restores keep.tmp, and the
             // leading slash anchors /top.txt to the root so sub/top.txt stays.
             t.file(".gitignore", "docs/\n*.tmp\n!keep.tmp\n/top.txt\n");
             t.file("docs/a.md"); t.file("x.tmp"); t.file("keep.tmp"); t.file("top.txt"); t.file("sub/top.txt");
             // The * in sub/.gitignore is not read, so sub keeps all three of its entries,
             // .gitignore included.
             t.file("sub/.gitignore", "*\n"); t.file("sub/y.c");
         },
         "sub/(.gitignore top.txt y.c) .gitignore keep.tmp"},
        {"links are files, never entered; a link's folder-ness follows the link",
         [](const TempDir& t) {
             // The dist link is dropped like the built-in dist folder because its target is a
             // folder; file.log is dropped by the log pattern; to_real and self become leaves;
             // gone and loop resolve to nothing and stay as files.
             t.file("real/f.c"); t.link("to_real", "real"); t.link("dist", "real"); t.link("gone", "nowhere");
             t.link("loop", "loop"); t.link("self", "."); t.link("file.log", "real/f.c");
         },
         "real/(f.c) gone loop self to_real"},
        {"a FIFO is a file",
         [](const TempDir& t) { ASSERT_EQ(::mkfifo(t.at("pipe").c_str(), 0644), 0); },
         "pipe"},
        {"names that are not UTF-8 become \"unknown\"",
         [](const TempDir& t) { t.file("bad\xff.txt"); t.file("ok.txt"); t.file("d\xfe/in.c"); },
         "unknown/(in.c) ok.txt unknown"},
    };
    // The TempDir is destroyed at the end of each iteration, so cases never see each other's
    // files; in the last case two different entries both show as unknown.
    for (const auto& c : cases) {
        TempDir t;
        c.setup(t);
        EXPECT_EQ(scanned_shape(t.path), c.want) << c.what;
    }
}

// Checks the fields of every node, how paths are formed from the folder text, and how the root
// gets its name.
TEST(TreeService, NodeFieldsPathsAndRootNaming) {
    TempDir t;
    t.file("a.txt");
    t.file("sub/b.txt");
    t.link("ln", "sub");
    t.file("n\xffm/c.txt");
    // The same folder is scanned with no trailing slash, with one and with two; in all three the
    // root is named by the last path component and its path echoes the input.
    for (const std::string& root : {t.path, t.path + "/", t.path + "//"}) {
        auto tree = ts::get_file_tree(root, false);
        ASSERT_TRUE(tree) << tree.error();
        const auto& r = tree->front();
        EXPECT_EQ(r.name, std::filesystem::path(t.path).filename().string()) << root;
        EXPECT_EQ(r.path, root);
        // Child paths append to the root text and add a slash only when the text lacks one at its
        // end, so from t.path// a child path reads t.path//a.txt.
        const std::string base = root.back() == '/' ? root : root + "/";
        std::set<std::string> paths;
        visit(*r.children, [&](const FileTreeNode& n) {
            paths.insert(n.path);
            EXPECT_FALSE(n.token_count);
            EXPECT_TRUE(n.last_modified) << n.path;
            // A node has a children vector exactly when it is a folder; the link ln to sub is a
            // file node, so ln/b.txt never appears.
            EXPECT_EQ(n.children.has_value(), n.is_directory) << n.path;
        });
        // In paths the invalid byte of n\xffm is replaced by the bytes of the lossy conversion,
        // not by unknown, so the folder and its file keep distinct paths.
        EXPECT_EQ(paths, (std::set<std::string>{base + "a.txt", base + "sub", base + "sub/b.txt", base + "ln",
                                                base + "n\xef\xbf\xbdm", base + "n\xef\xbf\xbdm/c.txt"}));
    }
    // last_modified is the whole seconds of st_mtim; this second scan reuses the fixture left
    // after the loop.
    struct ::stat st;
    ASSERT_EQ(::stat(t.at("a.txt").c_str(), &st), 0);
    auto tree = ts::get_file_tree(t.path, false);
    const auto& files = *tree->front().children;
    const auto it = std::find_if(files.begin(), files.end(), [](auto& n) { return n.name == "a.txt"; });
    ASSERT_NE(it, files.end());
    EXPECT_EQ(*it->last_modified, static_cast<std::uint64_t>(st.st_mtim.tv_sec));

    // "." and ".." are not names: the root is named by the folder text then.
    auto dot = ts::get_file_tree(t.path + "/sub/..", false);
    ASSERT_TRUE(dot);
    EXPECT_EQ(dot->front().name, t.path + "/sub/..");
}

// Each rejected text yields one message with the text quoted; an empty text, a regular file and a
// missing path are all refused before any listing.
TEST(TreeService, BadFolderTexts) {
    TempDir t;
    t.file("plain.txt");
    const struct {
        std::string dir, want;
    } cases[] = {
        {"", "Directory does not exist or is not a directory: \"\""},
        {t.at("plain.txt"), "Directory does not exist or is not a directory: \"" + t.at("plain.txt") + "\""},
        {t.at("missing"), "Directory does not exist or is not a directory: \"" + t.at("missing") + "\""},
        {t.at("new\nline\t\"q\""),
         "Directory does not exist or is not a directory: \"" + t.path + "/new\\nline\\t\\\"q\\\"\""},
        {t.path + std::string("\0/plain.txt", 11),  // not cut short at the NUL
         "Directory does not exist or is not a directory: \"" + t.path + "\\0/plain.txt\""},
    };
    for (const auto& c : cases) {
        auto r = ts::get_file_tree(c.dir, false);
        ASSERT_FALSE(r) << c.dir;
        EXPECT_EQ(r.error(), c.want);
    }
}

// An unreadable folder anywhere fails the whole scan. Permissions do not bind root,
// so the scan runs in a child process that has dropped to nobody (uid/gid 65534).
TEST(TreeService, UnreadableSubfolderFailsTheWholeScan) {
    TempDir t;
    t.file("a.txt");
    t.file("w/ok/x.c");
    t.file("w/locked/secret.c");
    // Mode 0311 gives the owner write and search and gives others search only, so as nobody the
    // folder can be reached by path but not listed.
    ASSERT_EQ(::chmod(t.at("w/locked").c_str(), 0311), 0);  // enterable, not listable
    // A pattern file that is set to mode 0 below, so that GitignoreBuilder::add in the child
    // cannot open it.
    t.file("unreadable", "*.c\n");
    // Gives every other entry 0755 or 0644, so only w/locked and unreadable block the unprivileged
    // child.
    for (const auto& p : std::filesystem::recursive_directory_iterator(t.path))
        if (p.path() != t.at("w/locked")) ::chmod(p.path().c_str(), p.is_directory() ? 0755 : 0644);
    ::chmod(t.at("unreadable").c_str(), 0);
    ::chmod(t.path.c_str(), 0755);

    // The child reports through the pipe as one text: a SKIP reason, or the scan result, a newline
    // and the add() outcome, where "read" means add returned no error.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        std::string msg;
        // Groups are cleared and the gid is set before the uid, because after setuid the process
        // can no longer change them; a runner that is not root scans as itself.
        if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            msg = "SKIP cannot drop to uid 65534";
        } else {
            auto r = ts::get_file_tree(t.path, false);
            msg = r ? "OK " + shape(*r->front().children) : "ERR " + r.error();
            // A builder on the same root shows that an unreadable pattern file gives add() a
            // Permission denied text instead of being read.
            forklume_lib::platform::gitignore::GitignoreBuilder b(t.path);
            msg += "\n" + b.add(t.at("unreadable")).value_or("read");
        }
        (void)!::write(fds[1], msg.data(), msg.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // Reads until EOF, which comes when the child exits; the parent closed its own write end
    // first, or read would never see EOF.
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that could not drop privileges turns the test into a skip rather than a failure.
    if (got.starts_with("SKIP")) GTEST_SKIP() << got;
    // The error names the locked folder even though a.txt and w/ok were readable; the second line
    // is the error that add() returned.
    EXPECT_EQ(got, "ERR Failed to read directory: " + t.at("w/locked") + ": Permission denied (os error 13)\n" +
                       t.at("unreadable") + ": Permission denied (os error 13)");
}

// build_tree_sync takes the folder to list, the workspace root and a built matcher; listing a
// regular file gives the read-directory text with error 20, not get_file_tree's not-a-directory
// text.
TEST(TreeService, RootListingErrorUsesTheReadDirectoryText) {
    TempDir t;
    t.file("f");
    forklume_lib::platform::gitignore::GitignoreBuilder b(t.path);
    // Unwraps the matcher of a builder that was given no patterns.
    auto m = *b.build();
    auto r = ts::build_tree_sync(t.at("f"), t.path, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read directory: " + t.at("f") + ": Not a directory (os error 20)");
}

TEST(TreeService, SubfolderScanTestsPathsRelativeToTheWorkspaceRoot) {
    TempDir t;
    t.file("sub/x");
    t.file("sub/y");
    t.file("sub/z/x");
    forklume_lib::platform::gitignore::GitignoreBuilder b(t.path);
    // The anchored /sub/x is tested against paths relative to t.path, not to the scanned sub
    // folder, so it drops sub/x but keeps sub/z/x.
    ASSERT_TRUE(b.add_line("/sub/x"));
    auto m = *b.build();
    auto r = ts::build_tree_sync(t.at("sub"), t.path, m);
    ASSERT_TRUE(r);
    // build_tree_sync returns sub's children directly, with no root node; z sorts before y because
    // folders come first.
    EXPECT_EQ(shape(*r), "z/(x) y");
    // Child paths build on the scanned folder's text, so y's path is the full t.path/sub/y.
    EXPECT_EQ(r->back().path, t.at("sub/y"));
}

// The .gitignore folder is listed like any folder while a.log is still dropped by the built-ins; a
// dangling .gitignore link is listed as a file, counts as absent and prints no warning.
TEST(TreeService, GitignoreProblemsWarnAndTheScanGoesOn) {
    const struct {
        const char* what;
        std::function<void(const TempDir&)> setup;
        std::string want_shape;
        std::string want_warning;  // with "$" for the folder
    } cases[] = {
        {"third line not UTF-8",
         [](const TempDir& t) {
             t.file(".gitignore", "one\ntwo\nth\xffree\nfour\n");
             t.file("one"); t.file("two"); t.file("four");
         },
         ".gitignore four",
         "Warning: Failed to parse .gitignore: line 3: $/.gitignore: stream did not contain valid UTF-8\n"},
        {".gitignore is a folder",
         [](const TempDir& t) { t.file(".gitignore/inner"); t.file("a.log"); t.file("b"); },
         ".gitignore/(inner) b",
         "Warning: Failed to parse .gitignore: line 1: $/.gitignore: Is a directory (os error 21)\n"},
        {".gitignore is a dangling link: not there",
         [](const TempDir& t) { t.link(".gitignore", "nowhere"); t.file("b"); },
         ".gitignore b", ""},
    };
    for (const auto& c : cases) {
        TempDir t;
        c.setup(t);
        // Stderr is captured around the scan only, so the warning is compared exactly, trailing
        // newline included.
        testing::internal::CaptureStderr();
        const auto got = scanned_shape(t.path);
        const auto err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want_shape) << c.what;
        std::string want = c.want_warning;
        // Only the first $ is replaced; each expected warning holds at most one.
        if (auto at = want.find('$'); at != std::string::npos) want.replace(at, 1, t.path);
        EXPECT_EQ(err, want) << c.what;
    }
}

// get_last_modified_secs takes either an errno as std::unexpected or a stat struct; errno 2 maps
// to the metadata message with the os error suffix.
TEST(TreeService, LastModifiedErrors) {
    EXPECT_EQ(ts::get_last_modified_secs(std::unexpected(2)).error(),
              "Failed to get metadata: No such file or directory (os error 2)");
    struct ::stat st {};
    // A negative tv_sec is refused as a time before the epoch.
    st.st_mtim.tv_sec = -5;
    EXPECT_TRUE(ts::get_last_modified_secs(st).error().starts_with("System time is before UNIX EPOCH: "));
    st.st_mtim.tv_sec = 1700000000;
    // Nanoseconds are cut off: 999999999 ns does not round 1700000000 up.
    st.st_mtim.tv_nsec = 999999999;
    EXPECT_EQ(*ts::get_last_modified_secs(st), 1700000000u);
}

TEST(TreeService, FilterTreeToSelected) {
    // Names the node by the text after the last slash; last_modified 7 lets the last check confirm
    // that filtering keeps other fields.
    auto file = [](std::string path) {
        FileTreeNode n;
        n.name = path.substr(path.rfind('/') + 1);
        n.path = path;
        n.last_modified = 7;
        return n;
    };
    auto folder = [](std::string path, std::vector<FileTreeNode> kids) {
        FileTreeNode n;
        n.name = path.substr(path.rfind('/') + 1);
        n.path = path;
        n.is_directory = true;
        n.children = std::move(kids);
        return n;
    };
    // Tree used by every case: /w holds folder a (x.c, y.c), an empty folder and z.md.
    const std::vector<FileTreeNode> tree{folder("/w", {folder("/w/a", {file("/w/a/x.c"), file("/w/a/y.c")}),
                                                      folder("/w/empty", {}), file("/w/z.md")})};
    const struct {
        std::vector<std::string> selected;
        std::string want;
    } cases[] = {
        {{"/w/a/x.c", "/w/a"}, "w/(a/(x.c))"},
        {{"/w/a"}, ""},
        {{}, ""},
        {{"/w/z.md", "/w/a/y.c", "/w/z.md"}, "w/(a/(y.c) z.md)"},
        {{"/w/A/x.c", "/w/a/x.c/", "w/a/x.c"}, ""},  // byte for byte, no normalisation
    };
    // Selecting x.c keeps its ancestors w and a and drops y.c, the empty folder and z.md; a
    // selected folder alone keeps nothing, so folders survive only through a selected file below
    // them; duplicates do no harm.
    for (const auto& c : cases) {
        // filter_tree_to_selected edits the vector in place, so each case works on a fresh copy.
        auto t = tree;
        ts::filter_tree_to_selected(t, c.selected);
        EXPECT_EQ(shape(t), c.want);
    }
    auto t = tree;
    ts::filter_tree_to_selected(t, {"/w/a/x.c"});
    // Reaches x.c by its indices: w, then a, then a's only remaining child.
    EXPECT_EQ(t[0].children->at(0).children->at(0).last_modified, 7u);  // other fields untouched
}

namespace {

// The JSON value of nodes built with nlohmann's own writer: the form to_json_text must give.
nlohmann::ordered_json reference_json(const std::vector<FileTreeNode>& nodes) {
    // ordered_json keeps insertion order, so dump() gives the exact key order to_json_text must
    // produce, with null for each absent optional.
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& node : nodes) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["name"] = node.name;
        j["path"] = node.path;
        j["children"] = node.children ? reference_json(*node.children) : nlohmann::ordered_json(nullptr);
        j["is_directory"] = node.is_directory;
        j["token_count"] = node.token_count ? nlohmann::ordered_json(*node.token_count) : nlohmann::ordered_json(nullptr);
        j["last_modified"] =
            node.last_modified ? nlohmann::ordered_json(*node.last_modified) : nlohmann::ordered_json(nullptr);
        a.push_back(std::move(j));
    }
    return a;
}

}  // namespace

TEST(FileTreeNodeJson, KeyOrderNullsAndTheFastWriter) {
    // A default node: no children, not a folder, both optionals empty, so each is written as null.
    FileTreeNode f;
    f.name = "a.txt";
    f.path = "/w/a.txt";
    EXPECT_EQ(to_json_text({f}),
              R"([{"name":"a.txt","path":"/w/a.txt","children":null,"is_directory":false,"token_count":null,)"
              R"("last_modified":null}])");
    FileTreeNode odd;
    // The 15 bytes cover quote, backslash, each short escape, two control bytes, DEL and two bytes
    // above 0x7F, so escaping must match nlohmann's dump byte for byte.
    odd.name = std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 15);
    odd.path = "/w/" + odd.name;
    // A token count of 0 must print as 0, not as null.
    odd.token_count = 0;
    // The largest uint64 value checks that no digits are lost.
    odd.last_modified = 18446744073709551615u;
    FileTreeNode d;
    d.name = "w";
    d.path = "/w";
    d.is_directory = true;
    d.children = std::vector<FileTreeNode>{odd, f};
    const std::vector<FileTreeNode> nodes{d, f};
    // dump() with no arguments writes compact JSON, with no spaces between tokens.
    EXPECT_EQ(to_json_text(nodes), reference_json(nodes).dump());
    EXPECT_EQ(to_json_text({}), "[]");
}

// ---- differential test against git ----
//
// Seeded random trees with a random root ".gitignore" are scanned and compared with
// the untracked files that `git ls-files --others` lists when it reads only that file
// and the built-in patterns (no core.excludesFile, no info/exclude, no per-folder
// files). Where the scan is meant to differ from git, the generator stays away:
// no entry named ".git" (git never lists one; the scan lists such a file), no links
// (git does not ask whether a link points to a folder; the scan does, so "dist/"
// drops a link to a folder named dist), no FIFOs, sockets or devices (git skips them,
// the scan lists them as files), no nested repositories (git does not enter them),
// and only UTF-8 pattern lines (git reads past a line that is not UTF-8; the scan
// stops there).
namespace {

struct Generator {
    std::mt19937 rng;
    explicit Generator(unsigned seed) : rng(seed) {}
    // Draws uniformly from 0 to n-1; n must be positive.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
    // chance(25) is true for draws 0 to 24 out of 0 to 99.
    bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
    template <class T>
    const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }

    // The names include glob characters, a backslash, leading # and !, a trailing space, a tab,
    // case variants and built-in folder names, so they exercise gitignore's escaping and special
    // cases.
    const std::vector<std::string> names{
        "a", "b", "ab", "a.c", "b.c", "x.log", "y.png", "z.PNG", "Foo", "foo", "dist", "build", "d1", "d2",
        "7z", "[x]", "*", "?q", "a b", "a ", "#c", "!n", "\xc3\xa9", "back\\slash", "-", "]", ".hidden", "docs",
        "src", "keep.log", "x.tmp", "A.C", "node_modules", "abc", "q", "tab\tname"};

    // Globs made from a name; cuts stay on byte boundaries of ASCII names, so every line stays UTF-8.
    std::string glob_of(const std::string& name) {
        // Names with a byte at or above 0x80 are only prefixed or suffixed, never cut.
        if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return chance(50) ? "?" + name : name + "*";
        switch (below(12)) {
            case 0: return "*";
            // Example for docs: case 1 gives *cs, case 2 gives do*, case 3 gives d?cs.
            case 1: return "*" + name.substr(name.size() / 2);
            case 2: return name.substr(0, name.size() / 2) + "*";
            case 3: return name.size() > 1 ? name.substr(0, 1) + "?" + name.substr(2) : "?";
            case 4: return "[ab]" + name.substr(1);
            case 5: return std::string(chance(50) ? "[!a]" : "[^a]") + name.substr(1);
            case 6: return "[a-c]" + name.substr(1);
            case 7: return std::string(chance(50) ? "[[:digit:]]" : "[[:alpha:]]") + name.substr(1);
            case 8: return "[a" + name;  // unclosed
            case 9: return "\\" + name;
            // A backslash before the last space keeps that space in the pattern.
            case 10: return name + "\\ ";
            default: return name;
        }
    }

    // Twelve of fourteen draws build a pattern; the other two give a blank line or a comment.
    std::string pattern_line() {
        switch (below(14)) {
            case 0: return "";
            case 1: return "# comment " + pick(names);
            default: break;
        }
        std::string p;
        if (chance(25)) p += "!";
        if (chance(20)) p += "/";
        // Seventy percent of the time one part; otherwise one to three parts joined by slashes,
        // any of which may be **.
        const std::size_t parts = 1 + below(chance(70) ? 1 : 3);
        for (std::size_t i = 0; i < parts; ++i) {
            if (i) p += "/";
            if (chance(12))
                p += "**";
            else
                p += chance(50) ? glob_of(pick(names)) : pick(names);
        }
        if (chance(25)) p += "/";
        // Adds two plain trailing spaces, or a space followed by an escaped space.
        if (chance(10)) p += chance(50) ? "  " : " \\ ";
        if (chance(4)) p += "\r";  // a CR inside the line, before the line end
        return p;
    }

    std::string gitignore() {
        // The fixed three-byte prefix goes at the start of 15 percent of files.
        std::string s = chance(15) ? "\xEF\xBB\xBF" : "";
        // One line-ending style per file; the last line may have no terminator or may end with a
        // lone CR.
        const bool crlf = chance(30);
        const std::size_t lines = 1 + below(12);
        for (std::size_t i = 0; i < lines; ++i) {
            s += pattern_line();
            if (i + 1 < lines || chance(70)) s += crlf ? "\r\n" : "\n";
            else if (chance(30)) s += "\r";  // a CR at the very end
        }
        return s;
    }

    // The root gets 1 to 8 entries and deeper folders 1 to 5, with no folders below depth 3; a
    // name drawn twice is skipped, so a folder can end up with fewer entries than drawn.
    void tree(const TempDir& t, const std::string& rel, int depth) {
        const std::size_t entries = 1 + below(depth == 0 ? 8 : 5);
        for (std::size_t i = 0; i < entries; ++i) {
            const std::string name = pick(names);
            const std::string path = rel.empty() ? name : rel + "/" + name;
            if (std::filesystem::exists(t.at(path))) continue;
            if (depth < 3 && chance(35)) {
                t.dir(path);
                tree(t, path, depth + 1);
            } else {
                t.file(path);
            }
        }
    }
};

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so a'b is passed as 'a'\''b'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A newline becomes \n plus a real line break, so a multi-line .gitignore stays readable in
// failure output.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') out += "\\n\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += static_cast<char>(c);
    }
    return out;
}

// Every git call gets no system config, an empty global config and a missing HOME, so only the
// command-line options decide what git ignores.
const char* const GIT = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null HOME=/nonexistent git ";

// Untracked files of root as git lists them, with one repository kept outside the tree.
std::set<std::string> git_untracked(const std::string& repo, const std::string& root, const std::string& builtins) {
    // --git-dir keeps the repository outside the tree, so no .git entry appears in the scanned
    // folder; -z ends each path with a NUL, so names with tabs or spaces come through unquoted.
    const std::string cmd = "cd " + shell_quote(root) + " && " + GIT + "--git-dir=" + shell_quote(repo) +
                            " --work-tree=. -c core.excludesFile=/dev/null ls-files --others -z"
                            " --exclude-from=.gitignore --exclude-from=" + shell_quote(builtins);
    std::set<std::string> out;
    FILE* p = ::popen(cmd.c_str(), "r");
    // If popen fails the set is empty, and every scanned file then shows as only ours.
    if (!p) return out;
    std::string all;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
    ::pclose(p);
    // Splits on NUL; empty pieces, such as the one after the last terminator, are skipped.
    for (std::size_t i = 0, j; i < all.size(); i = j + 1) {
        j = all.find('\0', i);
        if (j == std::string::npos) j = all.size();
        if (j > i) out.insert(all.substr(i, j - i));
    }
    return out;
}

}  // namespace

TEST(TreeService, AgreesWithGitOnGeneratedTrees) {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    TempDir scratch("fk-gitdiff");
    const std::string builtins = scratch.at("builtins");
    // Writes the scan's built-in patterns to a file, so git applies the same list through
    // --exclude-from.
    std::ofstream(builtins, std::ios::binary) << fs_::DEFAULT_IGNORE_PATTERNS;
    const std::string repo = scratch.at("repo.git");
    // Creates a bare repository without copying any template files.
    const std::string init = std::string(GIT) + "init -q --bare --template= " + shell_quote(repo);
    ASSERT_EQ(std::system(init.c_str()), 0);

    // FORKLUME_GITDIFF_SEEDS=N runs more seeds; FORKLUME_GITDIFF_SEED=N runs just that one.
    unsigned first = 1, last = 120;
    // Sets the last seed, so the run covers seeds 1 to N; atoi gives 0 for text that is not a
    // number, and then no seed runs.
    if (const char* n = std::getenv("FORKLUME_GITDIFF_SEEDS")) last = static_cast<unsigned>(std::atoi(n));
    // Sets both ends, so only that one seed runs.
    if (const char* n = std::getenv("FORKLUME_GITDIFF_SEED")) first = last = static_cast<unsigned>(std::atoi(n));
    for (unsigned seed = first; seed <= last; ++seed) {
        Generator g(seed);
        TempDir t("fk-gitdiff");
        const std::string ignore = g.gitignore();
        // The names list has no .gitignore, so the tree never overwrites this file.
        t.file(".gitignore", ignore);
        g.tree(t, "", 0);

        std::set<std::string> ours;
        auto tree = ts::get_file_tree(t.path, false);
        ASSERT_TRUE(tree) << "seed " << seed << ": " << tree.error();
        // The root may have no children when the patterns drop even .gitignore.
        if (tree->front().children)
            visit(*tree->front().children, [&](const FileTreeNode& n) {
                // Only files are compared, as paths relative to the root, since git ls-files lists
                // files and not folders.
                if (!n.is_directory) ours.insert(n.path.substr(t.path.size() + 1));
            });
        const auto theirs = git_untracked(repo, t.path, builtins);

        std::string diff;
        for (const auto& p : ours)
            if (!theirs.contains(p)) diff += "  only ours: " + printable(p) + "\n";
        for (const auto& p : theirs)
            if (!ours.contains(p)) diff += "  only git's: " + printable(p) + "\n";
        EXPECT_EQ(diff, "") << "seed " << seed << ", .gitignore:\n" << printable(ignore);
        // Stops at the first seed that disagrees, so the output shows one case that can be
        // reproduced.
        if (!diff.empty()) break;
    }
}

// The scan lists folders and reads metadata side by side (large folders in blocks); its tree
// must be exactly what a walk of one folder after another gives. The walk below is that
// plain walk: readdir order, one stat and one lstat per entry, a stable sort per folder.
namespace {

// raw is the on-disk path for system calls, text the display path built by lossy conversion, rel
// the slash-joined path given to the matcher.
std::vector<FileTreeNode> walk_one_by_one(const std::string& raw, const std::string& text, const std::string& rel,
                                          const forklume_lib::platform::gitignore::Gitignore& matcher) {
    namespace util = forklume_lib::platform::util;
    std::vector<FileTreeNode> out;
    DIR* d = ::opendir(raw.c_str());
    // A folder that cannot be opened yields an empty list, which the caller prunes like an empty
    // folder.
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = raw + "/" + name, sub_rel = rel.empty() ? name : rel + "/" + name;
        struct ::stat st {};
        // Matching uses stat, which follows links, so a link to a folder meets folder-only
        // patterns; the node uses lstat below, so the same link becomes a file node.
        const bool is_folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (matcher.matched(sub_rel, is_folder) == forklume_lib::platform::gitignore::Match::Ignore) continue;
        FileTreeNode node;
        node.name = util::is_valid_utf8(name) ? name : "unknown";
        node.path = text + "/" + util::lossy_utf8(name);
        // If lstat fails, the node stays a non-folder with no last_modified.
        if (::lstat(path.c_str(), &st) == 0) {
            node.is_directory = S_ISDIR(st.st_mode);
            node.last_modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
        }
        if (node.is_directory) {
            auto children = walk_one_by_one(path, node.path, sub_rel, matcher);
            // Folders with no kept entries are left out.
            if (children.empty()) continue;
            node.children = std::move(children);
        }
        out.push_back(std::move(node));
    }
    ::closedir(d);
    // stable_sort keeps readdir order among equal keys, which decides the order of two names that
    // both became unknown.
    std::stable_sort(out.begin(), out.end(), [](const FileTreeNode& a, const FileTreeNode& b) {
        if (a.is_directory != b.is_directory) return a.is_directory;
        return a.name < b.name;
    });
    return out;
}

}  // namespace

TEST(TreeService, ParallelScanGivesTheTreeOfAScanOneFolderAfterAnother) {
    TempDir t("fk-tree-parallel");
    t.file(".gitignore", "*.tmp\nskip-*/\n!keep.tmp\n");
    // A large root (listed in blocks side by side) whose names sort against their creation
    // order, with folders among the files: the sort moves the folders' nodes around.
    for (int i = 299; i >= 0; --i) {
        // Example i = 33: f33.c, folder D33 (odd) with x0.h, x1.h and x2.log (dropped as a log
        // file), and D33/keep.tmp because 33 is a multiple of 11.
        const std::string n = std::to_string(i);
        t.file("f" + n + (i % 7 == 0 ? ".tmp" : ".c"));
        if (i % 3 == 0) {
            const std::string d = (i % 2 ? "D" : "d") + n;
            for (int k = 0; k < i % 5; ++k) t.file(d + "/x" + std::to_string(k) + (k == 2 ? ".log" : ".h"));
            if (i % 5 == 0) t.dir(d + "/empty/deeper");
            if (i % 11 == 0) t.file(d + "/keep.tmp");
        }
        if (i % 50 == 0) t.file("skip-" + n + "/hidden.c");
    }
    // A large folder deep down, a chain of folders, links, and names that are not UTF-8.
    for (int i = 0; i < 500; ++i) t.file("d0/big/" + std::to_string(i * 7919 % 500) + ".txt");
    t.file("chain/a/b/c/d/e/f/g/leaf.md");
    // Its only file is ignored, so inner and then only-ignored are pruned.
    t.dir("only-ignored/inner");
    t.file("only-ignored/inner/x.tmp");
    // Links with absolute targets; both become file nodes in the scan and in the walk.
    t.link("to-folder", t.at("d0"));
    t.link("to-file", t.at("f1.c"));
    t.file("bad-\xff-name.txt");
    t.file("bad-\xfe-dir/inside.txt");

    auto scanned = ts::get_file_tree(t.path, false);
    ASSERT_TRUE(scanned) << scanned.error();
    // The walk uses the scan's own matcher from build_ignore_list, so only listing, metadata and
    // order are compared.
    const auto matcher = fs_::build_ignore_list(t.path).value();
    const auto expected = walk_one_by_one(t.path, t.path, "", matcher);
    ASSERT_TRUE(scanned->front().children);
    // Comparing to_json_text output checks every field, including paths and last_modified, not
    // just the shape.
    EXPECT_EQ(to_json_text(*scanned->front().children), to_json_text(expected));
    // Makes sure the root really held more than 300 kept entries.
    EXPECT_GT(expected.size(), 300u);
}
