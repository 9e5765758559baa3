/*
 * Tests a recursive folder watcher against real file system events on temporary trees, and checks
 * its watch count, its listing statistics and its error texts. Each test starts a Watcher through
 * `start` and changes the tree. It then waits on a Recorder, which turns every callback Result
 * into one text line such as "modify/data /abs/path", so each expectation is a string match. The
 * Recorder shares its lines with the callback through a shared_ptr, guarded by a mutex and a
 * condition variable that wakes every waiter on each new line. Before checking that something did
 * not happen, tests write a "sentinel" file and wait for its close-write.
 */
#include "platform/watch/watch.hpp"

#include "../support/watch_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using forklume_lib::platform::watch::Detail;
using forklume_lib::platform::watch::Kind;
using forklume_lib::platform::watch::Result;
using forklume_lib::platform::watch::Watcher;
using watch_support::TempDir;
using watch_support::write_file;
namespace fs = std::filesystem;

// Generous: these bound waits for events the kernel queues within microseconds.
constexpr auto kWait = 10s;

// Gives the lowercase word used for each Kind in recorded lines; "?" is reached only for a value
// that matches no enumerator.
std::string kind_name(Kind k) {
    switch (k) {
        case Kind::Any: return "any";
        case Kind::Access: return "access";
        case Kind::Create: return "create";
        case Kind::Modify: return "modify";
        case Kind::Remove: return "remove";
        case Kind::Other: return "other";
    }
    return "?";
}

// Gives the word used after the "/" in recorded lines; the three rename details become "from",
// "to" and "both", so a rename reads as "modify/from", "modify/to" or "modify/both".
std::string detail_name(Detail d) {
    switch (d) {
        case Detail::Any: return "any";
        case Detail::File: return "file";
        case Detail::Folder: return "folder";
        case Detail::Data: return "data";
        case Detail::Metadata: return "metadata";
        case Detail::NameFrom: return "from";
        case Detail::NameTo: return "to";
        case Detail::NameBoth: return "both";
        case Detail::Name: return "name";
        case Detail::Open: return "open";
        case Detail::CloseWrite: return "close-write";
        case Detail::Overflow: return "overflow";
    }
    return "?";
}

// Collects what the callback gets, as lines like "modify/data /abs/path".
class Recorder {
public:
    // The lambda holds its own copy of the shared_ptr, so State stays alive as long as the watcher
    // keeps the callback, even after the Recorder is gone.
    forklume_lib::platform::watch::Callback callback() {
        return [state = state_](const Result& r) { state->add(r); };
    }
    // Waits until line appears among the recorded lines (after index `from`); answers its index or -1.
    long wait_for(const std::string& line, std::size_t from = 0) {
        // cv.wait_for drops the lock while sleeping and runs the predicate again on each notify,
        // rescanning from `from`; a line recorded before this call is found at once, and after
        // kWait with no match the answer stays -1.
        std::unique_lock lock(state_->m);
        long found = -1;
        state_->cv.wait_for(lock, kWait, [&] {
            for (std::size_t i = from; i < state_->lines.size(); ++i)
                if (state_->lines[i] == line) return found = static_cast<long>(i), true;
            return false;
        });
        return found;
    }
    // Copies the lines under the lock, so a caller can iterate while the callback goes on
    // appending.
    std::vector<std::string> lines() {
        std::lock_guard lock(state_->m);
        return state_->lines;
    }
    // Looks only at the lines recorded so far, so an absence is meaningful only after a sentinel
    // wait.
    bool contains_prefix(const std::string& prefix) {
        auto all = lines();
        return std::ranges::any_of(all, [&](const std::string& l) { return l.starts_with(prefix); });
    }

    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> lines;
        // A success with two paths becomes, for example, "modify/both /t/a.txt /t/b.txt"; a
        // failure becomes "error " plus debug_form of the error. The line is built before the lock
        // is taken, and notify_all wakes every pending wait_for.
        void add(const Result& r) {
            std::string line;
            if (r) {
                line = kind_name(r->kind) + "/" + detail_name(r->detail);
                for (const auto& p : r->paths) line += " " + p;
            } else {
                line = "error " + forklume_lib::platform::watch::debug_form(r.error());
            }
            std::lock_guard lock(m);
            lines.push_back(std::move(line));
            cv.notify_all();
        }
    };

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that return
// void; the error text is printed with each failure. The returned Watcher keeps watching for as
// long as the caller holds it.
Watcher start(Recorder& rec, const fs::path& dir) {
    auto w = Watcher::create(rec.callback());
    EXPECT_TRUE(w.has_value()) << w.error();
    auto placed = w->watch_recursive(dir);
    EXPECT_TRUE(placed.has_value()) << placed.error();
    return std::move(*w);
}

// Each change must bring its events, in this order (other events may come between them).
TEST(Watch, EventKindsAndPaths) {
    // setup runs before the watcher starts, so its events are not recorded; change runs after, and
    // expected lists the lines it must produce in order.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup, change;
        std::vector<std::string> expected;  // "{}" stands for the watched folder
    };
    const std::vector<Case> cases = {
        {"create and close a file", nullptr, [](const fs::path& d) { write_file(d / "n.txt"); },
         {"create/file {}/n.txt", "modify/data {}/n.txt", "access/close-write {}/n.txt"}},
        {"permissions", [](const fs::path& d) { write_file(d / "f"); },
         [](const fs::path& d) { fs::permissions(d / "f", fs::perms::owner_read); }, {"modify/metadata {}/f"}},
        {"delete a file", [](const fs::path& d) { write_file(d / "f"); },
         [](const fs::path& d) { fs::remove(d / "f"); }, {"remove/file {}/f"}},
        {"new and deleted folders", nullptr,
         [](const fs::path& d) {
             fs::create_directory(d / "sub");
             fs::remove(d / "sub");
         },
         {"create/folder {}/sub", "remove/folder {}/sub"}},
        {"rename in a folder", [](const fs::path& d) { write_file(d / "a.txt"); },
         [](const fs::path& d) { fs::rename(d / "a.txt", d / "b.txt"); },
         {"modify/from {}/a.txt", "modify/to {}/b.txt", "modify/both {}/a.txt {}/b.txt"}},
        {"rename across folders",
         [](const fs::path& d) {
             write_file(d / "x/a");
             fs::create_directory(d / "y");
         },
         [](const fs::path& d) { fs::rename(d / "x/a", d / "y/a"); },
         {"modify/from {}/x/a", "modify/to {}/y/a", "modify/both {}/x/a {}/y/a"}},
        {"deep file", [](const fs::path& d) { write_file(d / "p/q/r/deep.c"); },
         [](const fs::path& d) { write_file(d / "p/q/r/deep.c", "more"); }, {"modify/data {}/p/q/r/deep.c"}},
        {"the root's own permissions", nullptr,
         [](const fs::path& d) { fs::permissions(d, fs::perms::others_read, fs::perm_options::remove); },
         {"modify/metadata {}"}},
    };
    // Each case gets its own TempDir, Recorder and Watcher, all destroyed at the end of the
    // iteration, so no case sees another's events.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        if (c.setup) c.setup(tmp.path());
        Recorder rec;
        Watcher w = start(rec, tmp.path());
        c.change(tmp.path());
        // Each expected line is searched for only after the index of the previous match; if
        // "create/file" is found at 0 and "modify/data" at 2, "access/close-write" is then
        // searched for from 3.
        std::size_t from = 0;
        for (std::string line : c.expected) {
            // Replaces every "{}", not just the first, because the "both" lines hold two paths.
            for (std::size_t at; (at = line.find("{}")) != std::string::npos;) line.replace(at, 2, tmp.str());
            const long i = rec.wait_for(line, from);
            // ASSERT ends the test at the first missing line and prints every line recorded so
            // far.
            ASSERT_GE(i, 0) << "missing " << line << " after #" << from << " in:\n"
                            << testing::PrintToString(rec.lines());
            from = static_cast<std::size_t>(i) + 1;
        }
    }
}

// Folders that vanish before their watch is placed are no error: there is nothing to watch.
TEST(Watch, FoldersGoneBeforeTheirWatchAreNoError) {
    TempDir tmp;
    Recorder rec;
    Watcher w = start(rec, tmp.path());
    // 200 rounds of making and removing t/u race the watcher, which must place watches on folders
    // that may already be gone.
    for (int i = 0; i < 200; ++i) {
        fs::create_directories(tmp.path() / "t/u");
        fs::remove_all(tmp.path() / "t");
    }
    // Its close-write serves as the point after which the loop's events have been handled, so the
    // check for "error" lines that follows is meaningful.
    write_file(tmp.path() / "sentinel");
    ASSERT_GE(rec.wait_for("access/close-write " + tmp.str() + "/sentinel"), 0);
    EXPECT_FALSE(rec.contains_prefix("error")) << testing::PrintToString(rec.lines());
}

TEST(Watch, RootRemovedOrMovedIsReported) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "root/sub");
    Recorder rec;
    Watcher w = start(rec, tmp.path() / "root");
    // After the move, the event still names the root by the path it was given, "root", and not by
    // "moved"; the removal below is reported under that same path too.
    fs::rename(tmp.path() / "root", tmp.path() / "moved");
    EXPECT_GE(rec.wait_for("modify/name " + tmp.str() + "/root"), 0);
    fs::remove_all(tmp.path() / "moved");
    EXPECT_GE(rec.wait_for("remove/any " + tmp.str() + "/root"), 0) << testing::PrintToString(rec.lines());
    // Polls for up to 5 s (500 × 10 ms), because the watches are released as the watcher handles
    // the removal, not during the remove_all call.
    for (int i = 0; i < 500 && w.watch_count() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(w.watch_count(), 0u);
}

TEST(Watch, FoldersThatAppearAreWatchedAndThoseThatLeaveAreNot) {
    TempDir tmp, outside;
    const fs::path root = tmp.path();
    fs::create_directories(root / "r1/x");
    fs::create_directories(root / "leaving/inner");
    write_file(outside.path() / "m/sub/f0");
    Recorder rec;
    Watcher w = start(rec, root);
    const std::size_t before = w.watch_count();
    EXPECT_EQ(before, 5u);  // root, r1, r1/x, leaving, leaving/inner

    // Makes new, new/a and new/a/b in quick succession, possibly before the watcher has placed a
    // watch on new.
    fs::create_directories(root / "new/a/b");
    ASSERT_GE(rec.wait_for("create/folder " + root.string() + "/new"), 0);
    // Made before new's watch was in place, or after: reported either way.
    EXPECT_GE(rec.wait_for("create/folder " + root.string() + "/new/a/b"), 0);
    // The nested folders may come before their parent's watch: the listing then finds them.
    for (int i = 0; i < 100 && w.watch_count() < before + 3; ++i) std::this_thread::sleep_for(20ms);
    write_file(root / "new/a/b/f.txt");
    EXPECT_GE(rec.wait_for("modify/data " + root.string() + "/new/a/b/f.txt"), 0);

    // A tree moved in from outside is reported only as "modify/to"; m and m/sub must then be
    // watched, which the write below checks.
    fs::rename(outside.path() / "m", root / "m");
    ASSERT_GE(rec.wait_for("modify/to " + root.string() + "/m"), 0);
    write_file(root / "m/sub/f1");
    EXPECT_GE(rec.wait_for("modify/data " + root.string() + "/m/sub/f1"), 0);

    // Moving a folder inside the tree keeps its watches, and events then name the new path; the
    // check further down ensures that nothing is reported under r1/.
    fs::rename(root / "r1", root / "r2");
    ASSERT_GE(rec.wait_for("modify/both " + root.string() + "/r1 " + root.string() + "/r2"), 0);
    write_file(root / "r2/x/f2");
    EXPECT_GE(rec.wait_for("modify/data " + root.string() + "/r2/x/f2"), 0);

    // A folder moved out is reported only as "modify/from"; leaving and leaving/inner lose their
    // watches, so the write into left/inner must not be recorded.
    fs::rename(root / "leaving", outside.path() / "left");
    ASSERT_GE(rec.wait_for("modify/from " + root.string() + "/leaving"), 0);
    write_file(outside.path() / "left/inner/gone.txt");
    write_file(root / "sentinel");
    ASSERT_GE(rec.wait_for("access/close-write " + root.string() + "/sentinel"), 0);
    EXPECT_FALSE(rec.contains_prefix("create/file " + root.string() + "/leaving"));
    EXPECT_FALSE(rec.contains_prefix("modify/data " + root.string() + "/r1/"));
    EXPECT_FALSE(rec.contains_prefix("error")) << testing::PrintToString(rec.lines());
    // 5 + 3 - 2 + 2 = 8: new, a and b added, m and m/sub added, leaving and leaving/inner removed.
    EXPECT_EQ(w.watch_count(), before + 3 /*new/a/b*/ + 2 /*m/sub*/ - 2 /*leaving*/);
}

TEST(Watch, SymbolicLinksToFoldersAreFollowedWithoutLooping) {
    TempDir tmp, outside;
    const fs::path root = tmp.path();
    fs::create_directories(outside.path() / "lib/sub");
    fs::create_directories(root / "src");
    // The link to lib is followed and watched, and lib/sub is watched through it.
    fs::create_directory_symlink(outside.path() / "lib", root / "link");
    // The loop link resolves to the root, which is already watched, so it adds no watch; the
    // dangling link resolves to nothing and adds none either.
    fs::create_directory_symlink(root, root / "src/loop");  // a cycle back to the root
    fs::create_directory_symlink(root / "missing", root / "dangling");
    Recorder rec;
    Watcher w = start(rec, root);
    EXPECT_EQ(w.watch_count(), 4u);  // root, src, link (= lib), link/sub
    write_file(outside.path() / "lib/sub/f.h");
    // The event is reported under the link's path inside the tree, not under lib's own path.
    EXPECT_GE(rec.wait_for("modify/data " + root.string() + "/link/sub/f.h"), 0) << testing::PrintToString(rec.lines());
}

// Folders that each hold two links to the next: 2^17 paths lead to the last one, and every
// folder is still watched and listed once, under its own path. A link back to the root and
// a link to "." close cycles that are no ancestor of the path walked.
TEST(Watch, EachFolderIsWatchedAndListedOnceHoweverManyPathsReachIt) {
    TempDir tmp;
    const fs::path root = tmp.path();
    // With two links per level and 17 linked levels, d17 is reached by 2^17 paths, but there are
    // only 19 folders: the root and d0 to d17.
    constexpr int kLevels = 17;
    std::vector<std::string> expected = {tmp.str()};
    for (int i = 0; i <= kLevels; ++i) {
        const std::string name = "d" + std::to_string(i);
        fs::create_directory(root / name);
        expected.push_back(tmp.str() + "/" + name);
        if (i == kLevels) continue;
        const std::string next = "../d" + std::to_string(i + 1);
        fs::create_directory_symlink(next, root / name / "a");
        fs::create_directory_symlink(next, root / name / "b");
    }
    const fs::path last = root / ("d" + std::to_string(kLevels));
    fs::create_directory_symlink("..", last / "up");
    fs::create_directory_symlink(".", root / "d0" / "self");
    // Sorted so that it can be compared as a whole with watch_stats().names.
    std::ranges::sort(expected);
    Recorder rec;
    Watcher w = start(rec, root);
    const auto stats = w.watch_stats();
    // Both counts equal the 19 folders; one listing per route would be far more than that.
    EXPECT_EQ(stats.watches, expected.size());
    EXPECT_EQ(stats.listings, expected.size());
    EXPECT_EQ(stats.names, expected);
    write_file(last / "f");
    EXPECT_GE(rec.wait_for("modify/data " + last.string() + "/f"), 0) << testing::PrintToString(rec.lines());
}

// A folder that the tree lists and a link also reaches is reported under its own path,
// whichever of the two the walk meets first; one that was watched through a link and is
// then moved into the tree takes the path it has there.
TEST(Watch, AFolderAlsoReachedThroughALinkIsReportedUnderItsOwnPath) {
    // Runs once with the link made before the real folder and once after, so either route may be
    // the first one the walk meets.
    for (const bool link_first : {true, false}) {
        SCOPED_TRACE(link_first ? "link made first" : "folder made first");
        TempDir tmp;
        const fs::path root = tmp.path();
        const fs::path link = root / "apps/web/node_modules/@s/foo";
        auto make_link = [&] {
            fs::create_directories(link.parent_path());
            // The relative target climbs four levels, from apps/web/node_modules/@s up to the
            // root, and then goes down to packages/foo.
            fs::create_directory_symlink("../../../../packages/foo", link);
        };
        if (link_first) make_link();
        write_file(root / "packages/foo/src/index.ts");
        if (!link_first) make_link();
        Recorder rec;
        Watcher w = start(rec, root);
        fs::remove(root / "packages/foo/src/index.ts");
        EXPECT_GE(rec.wait_for("remove/file " + tmp.str() + "/packages/foo/src/index.ts"), 0)
            << testing::PrintToString(rec.lines());
        fs::create_directories(root / "packages/foo/src/lib");
        write_file(root / "packages/foo/src/lib/new.ts");
        EXPECT_GE(rec.wait_for("create/file " + tmp.str() + "/packages/foo/src/lib/new.ts"), 0)
            << testing::PrintToString(rec.lines());
        EXPECT_FALSE(rec.contains_prefix("remove/file " + link.string())) << testing::PrintToString(rec.lines());
        // No recorded line may name any path through node_modules, whichever route came first.
        for (const auto& line : rec.lines()) EXPECT_EQ(line.find("node_modules"), std::string::npos) << line;
    }

    // Second part: a folder first reached only through a link, then moved into the tree.
    TempDir tmp, outside;
    const fs::path root = tmp.path();
    fs::create_directories(outside.path() / "m/sub");
    fs::create_directory_symlink(outside.path() / "m", root / "link");
    Recorder rec;
    Watcher w = start(rec, root);
    // While the folder is reached only through the link, its watches are named by the link path.
    EXPECT_EQ(w.watch_stats().names, (std::vector<std::string>{tmp.str(), tmp.str() + "/link", tmp.str() + "/link/sub"}));
    fs::rename(outside.path() / "m", root / "m");
    ASSERT_GE(rec.wait_for("modify/to " + tmp.str() + "/m"), 0);
    write_file(root / "m/sub/f");
    EXPECT_GE(rec.wait_for("modify/data " + tmp.str() + "/m/sub/f"), 0) << testing::PrintToString(rec.lines());
    // After the move the link dangles and the same folders are named by their new tree paths.
    EXPECT_EQ(w.watch_stats().names, (std::vector<std::string>{tmp.str(), tmp.str() + "/m", tmp.str() + "/m/sub"}));
}

TEST(Watch, PathsAreJoinedLikeTheTreeAndMadeAbsolute) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "d");
    {
        Recorder rec;
        // The recorded path has a single "/" between d and f.
        Watcher w = start(rec, tmp.str() + "/d/");  // a trailing "/" is not doubled
        write_file(tmp.path() / "d/f");
        EXPECT_GE(rec.wait_for("modify/data " + tmp.str() + "/d/f"), 0) << testing::PrintToString(rec.lines());
    }
    const fs::path cwd = fs::current_path();
    // Switches the working directory only while the watch starts on the relative path "d", then
    // restores it; later events must still carry the absolute form.
    fs::current_path(tmp.path());
    Recorder rec;
    Watcher w = start(rec, "d");
    fs::current_path(cwd);
    write_file(tmp.path() / "d/g");
    // The expected root is canonical, so it matches the absolute form even if the temp folder is
    // reached through a symlink.
    EXPECT_GE(rec.wait_for("modify/data " + fs::canonical(tmp.path()).string() + "/d/g"), 0)
        << testing::PrintToString(rec.lines());
}

// Listing folders and reading files (what scans, token counts and exports do) records nothing.
TEST(Watch, ReadingTheTreeRecordsNothing) {
    TempDir tmp;
    for (int i = 0; i < 20; ++i) write_file(tmp.path() / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)));
    Recorder rec;
    Watcher w = start(rec, tmp.path());
    for (int round = 0; round < 3; ++round) {
        // Three rounds of opening, fully reading and stat-ing every file, which would raise open
        // and access events that must not be reported.
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::string all((std::istreambuf_iterator<char>(in)), {});
            struct ::stat st{};
            ::stat(e.path().c_str(), &st);
        }
    }
    write_file(tmp.path() / "sentinel");
    ASSERT_GE(rec.wait_for("access/close-write " + tmp.str() + "/sentinel"), 0);
    // Every recorded line must concern the sentinel; any line from the reads fails here.
    for (const auto& l : rec.lines()) EXPECT_NE(l.find("/sentinel"), std::string::npos) << l;
}

TEST(Watch, StartFailuresNameTheFolder) {
    TempDir tmp;
    write_file(tmp.path() / "file");
    auto w = Watcher::create([](const Result&) {});
    ASSERT_TRUE(w.has_value());
    const std::string missing = tmp.str() + "/missing";
    // The texts follow the form "<message> (os error N) about [\"<path>\"]"; 2 is ENOENT and 20 is
    // ENOTDIR.
    EXPECT_EQ(w->watch_recursive(missing).error(),
              "No such file or directory (os error 2) about [\"" + missing + "\"]");
    EXPECT_EQ(w->watch_recursive(tmp.path() / "file").error(),
              "Not a directory (os error 20) about [\"" + tmp.str() + "/file\"]");
    // Neither failed start leaves a watch behind.
    EXPECT_EQ(w->watch_count(), 0u);
}

// With the callback held up, a burst overflows the kernel's queue: the overflow comes as an
// event with no path, and the watch goes on.
TEST(Watch, QueueOverflowIsAnEventWithoutPath) {
    TempDir tmp;
    constexpr int kFiles = 200;
    std::vector<int> fds;
    for (int i = 0; i < kFiles; ++i) {
        write_file(tmp.path() / ("f" + std::to_string(i)));
        // Descriptors are opened before watching starts, so the burst below makes only write
        // events, with no opens or closes.
        fds.push_back(::open((tmp.path() / ("f" + std::to_string(i))).c_str(), O_WRONLY));
    }
    // entered is set on the first callback; open releases it, so events queue up while it is
    // closed.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, open = false;
    };
    auto gate = std::make_shared<Gate>();
    Recorder rec;
    auto record = rec.callback();
    // Blocks every callback until the gate opens, then passes the Result on to the Recorder.
    auto w = Watcher::create([gate, record](const Result& r) {
        std::unique_lock lock(gate->m);
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open; });
        lock.unlock();
        record(r);
    });
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->watch_recursive(tmp.path()).has_value());
    // Triggers the first callback, which then blocks on the gate.
    write_file(tmp.path() / "first");
    {
        std::unique_lock lock(gate->m);
        ASSERT_TRUE(gate->cv.wait_for(lock, kWait, [&] { return gate->entered; }));
    }
    // 100,000 writes, round robin, so that the kernel cannot merge them.
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(::pwrite(fds[i % kFiles], "y", 1, 0), 1);
    // Closing the files adds close-write events to the already full queue.
    for (int fd : fds) ::close(fd);
    {
        std::lock_guard lock(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    // An overflow has no paths, so its line ends right after "other/overflow".
    EXPECT_GE(rec.wait_for("other/overflow"), 0);
    // Events still arrive after the overflow.
    write_file(tmp.path() / "after");
    EXPECT_GE(rec.wait_for("access/close-write " + tmp.str() + "/after"), 0);
}

// Dropping the watcher returns at once, even while the callback is busy, and then the
// callback is called no more and released.
TEST(Watch, DroppingEndsTheWatchWithoutWaiting) {
    TempDir tmp;
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        int calls = 0;
        bool release = false;
    };
    auto shared = std::make_shared<Shared>();
    // Counts each call and blocks until release is set, keeping the callback busy while the
    // watcher is dropped.
    auto w = Watcher::create([shared](const Result&) {
        std::unique_lock lock(shared->m);
        ++shared->calls;
        shared->cv.notify_all();
        shared->cv.wait(lock, [&] { return shared->release; });
    });
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->watch_recursive(tmp.path()).has_value());
    write_file(tmp.path() / "a");
    {
        std::unique_lock lock(shared->m);
        ASSERT_TRUE(shared->cv.wait_for(lock, kWait, [&] { return shared->calls == 1; }));
    }
    { Watcher dropped = std::move(*w); }  // the callback is still blocked: this must not wait
    // Written after the drop: this must not lead to a second call, which the final check (calls ==
    // 1) confirms.
    write_file(tmp.path() / "b");
    {
        std::lock_guard lock(shared->m);
        shared->release = true;
    }
    shared->cv.notify_all();
    // Polls for up to 5 s until only the test's own shared_ptr remains, which means the callback's
    // copy has been destroyed.
    for (int i = 0; i < 500 && shared.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(shared.use_count(), 1) << "the callback was not released";
    std::lock_guard lock(shared->m);
    EXPECT_EQ(shared->calls, 1);
}

// Reaching the watch limit fails the call with the limit's text and gives back every
// watch it placed, so that a smaller tree can be watched right after.
TEST(WatchLimitDeathTest, FailedStartReleasesItsWatches) {
    // The limit can only be lowered inside a user namespace; without one the test is skipped.
    if (!watch_support::watch_limits_available()) GTEST_SKIP() << "user namespaces are not available here";
    // The "threadsafe" style re-executes the test binary for the child process instead of running
    // a bare fork, so the child does not start from a process with watcher threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Returns "" on success and a reason otherwise; the whole scenario runs in the death-test
    // child, so the limit it sets ends with that process.
    const auto scenario = []() -> std::string {
        TempDir big, small;
        // big needs 41 watches (root plus 40 folders) against a limit of 20; small needs 16, which
        // fits.
        for (int i = 0; i < 40; ++i) fs::create_directories(big.path() / ("d" + std::to_string(i)));
        for (int i = 0; i < 15; ++i) fs::create_directories(small.path() / ("d" + std::to_string(i)));
        if (!watch_support::enter_watch_limit(20)) return "cannot set the limit";
        auto w = Watcher::create([](const Result&) {});
        if (!w) return w.error();
        auto failed = w->watch_recursive(big.path());
        if (failed) return "a start beyond the limit succeeded";
        if (!failed.error().starts_with("OS file watch limit reached (fs.inotify.max_user_watches) about [\""))
            return "unexpected text: " + failed.error();
        // A failed start must give back every watch it placed; otherwise up to 20 could stay in
        // use and the 16 needed for small would not fit.
        if (w->watch_count() != 0) return "watches left after the failure";
        auto ok = w->watch_recursive(small.path());
        if (!ok) return "the smaller tree failed: " + ok.error();
        return w->watch_count() == 16 ? "" : "wrong watch count";
    };
    // Passes only if exit_with(scenario()) leaves the child with exit code 0; the empty regex
    // accepts any output.
    EXPECT_EXIT(watch_support::exit_with(scenario()), testing::ExitedWithCode(0), "");
}

}  // namespace
