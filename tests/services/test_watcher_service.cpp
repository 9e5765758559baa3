/*
 * Tests for the watcher service: starting and stopping a watch, the debounced batches it emits as
 * "files-changed-event", the kind reported per path, ignore rules, how event paths are spelled,
 * and how it behaves at the system's watch limits. RecordingSink stands in for the page. It stores
 * each emitted event under a mutex, and `next` hands the events out in order, waiting on a
 * condition variable. The fixture wires the sink into an AppHandle and a Window, starts watches on
 * a temporary folder, and stops whatever `state_` holds in TearDown. Some tests skip the file
 * system and feed `handle_watch_event` directly through `make_watch_context`. The limit tests run
 * in a child process with lowered inotify limits.
 */
#include "services/watcher_service.hpp"

#include "../support/watch_support.hpp"
#include "services/tree_service.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace forklume_lib;
using namespace forklume_lib::services::watcher_service;
using watch_support::TempDir;
using watch_support::write_file;
namespace fs = std::filesystem;
namespace pw = forklume_lib::platform::watch;

using Batch = std::map<std::string, std::string>;  // path -> kind

// Records every emitted event; can run a hook inside emit (on the debounce thread).
class RecordingSink : public EventSink {
public:
    // Records the event, then runs a one-shot hook on the emitting thread. The hook runs after the
    // lock is released and waiters are notified, so it can cause further emits, which lock `m_`
    // again.
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(m_);
            events_.emplace_back(std::string(event), payload);
            // Taking the hook with `exchange` clears the slot, so a hook set by `on_next_emit`
            // fires for exactly one emit.
            hook = std::exchange(on_emit_, nullptr);
        }
        cv_.notify_all();
        // The hook runs outside the lock; the test that feeds a second event from inside emit
        // depends on that.
        if (hook) hook();
        return {};
    }
    // The next event after those already taken, waiting up to `wait`.
    std::optional<std::pair<std::string, nlohmann::json>> next(std::chrono::milliseconds wait) {
        std::unique_lock lock(m_);
        // `taken_` indexes the first unread event, so each event is handed out once and in emit
        // order. A timeout gives nullopt and leaves `taken_` unchanged.
        if (!cv_.wait_for(lock, wait, [&] { return taken_ < events_.size(); })) return std::nullopt;
        // Returns a copy; `events_` keeps every event it has recorded.
        return events_[taken_++];
    }
    void on_next_emit(std::function<void()> hook) {
        std::lock_guard lock(m_);
        on_emit_ = std::move(hook);
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    // Count of events already returned by `next`; it never exceeds `events_.size()`.
    std::size_t taken_ = 0;
    std::function<void()> on_emit_;
};

class WatcherService : public testing::Test {
protected:
    // The sink is installed before any start, so every batch a test's watch emits lands in
    // `sink_`.
    void SetUp() override { app_.set_event_sink(sink_); }
    // Stops any watch still in `state_`, including after a failed assertion, so no watch outlives
    // its temporary folder.
    void TearDown() override { stop_watcher_internal(state_); }

    std::string root() const { return tmp_.str(); }
    fs::path at(const std::string& rel) const { return tmp_.path() / rel; }

    void start(const std::string& dir) {
        // An ASSERT inside this void helper only returns from the helper; the calling test goes on
        // after the failure is recorded.
        auto started = start_watcher_internal(window_, dir, state_);
        ASSERT_TRUE(started.has_value()) << started.error();
    }

    // The next batch, paths relative to the root where they lie in it. Fails the test on a
    // batch that names a path twice, or on an event of another name.
    std::optional<Batch> next_batch(std::chrono::milliseconds wait = 5000ms) {
        auto ev = sink_->next(wait);
        if (!ev) return std::nullopt;
        EXPECT_EQ(ev->first, "files-changed-event");
        EXPECT_TRUE(ev->second.is_array()) << ev->second.dump();
        Batch batch;
        for (const auto& item : ev->second) {
            std::string path = item.at("path");
            // Example: with root "/tmp/r", the path "/tmp/r/a/b.txt" becomes "a/b.txt". A path
            // outside the root stays absolute.
            if (path.starts_with(root() + "/")) path.erase(0, root().size() + 1);
            // `emplace` returns false for a key already present, so a path listed twice in one
            // batch fails the test.
            EXPECT_TRUE(batch.emplace(path, item.at("kind").get<std::string>()).second) << "twice: " << path;
        }
        return batch;
    }

    TempDir tmp_;
    // Declared before `app_` and `window_`. Members are built in declaration order, and `window_`
    // is built from `app_`.
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    AppHandle app_;
    Window window_{"main", app_};
    WatcherState state_;
};

// Ten writes 20 ms apart span about 200 ms. A single batch naming f.txt once shows they were
// merged, and 1500 ms of silence afterwards shows no second batch follows.
TEST_F(WatcherService, TenQuickWritesGiveOneEventWithThePathOnce) {
    write_file(at("f.txt"));
    start(root());
    for (int i = 0; i < 10; ++i) {
        write_file(at("f.txt"), std::to_string(i));
        std::this_thread::sleep_for(20ms);
    }
    // "other" is the kind a plain write reports, as in the kinds table below.
    EXPECT_EQ(next_batch(), (Batch{{"f.txt", "other"}}));
    EXPECT_FALSE(next_batch(1500ms).has_value());
}

// Each case gets its own folder, sink, app and state, so one case's events cannot show up in
// another's batch.
TEST(WatcherServiceKinds, EachChangeIsReportedWithTheKindOfItsLatestEvent) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup, change;
        Batch expected;
    };
    // Each case lists the kind its path should carry. A permission change gives "modify", a rename
    // gives both names "modify", and a file created and deleted inside one quiet time keeps only
    // its latest kind, "remove".
    const std::vector<Case> cases = {
        {"write and close", [](const fs::path& d) { write_file(d / "f"); },
         [](const fs::path& d) { write_file(d / "f", "new"); }, {{"f", "other"}}},
        {"permissions", [](const fs::path& d) { write_file(d / "f"); },
         [](const fs::path& d) { fs::permissions(d / "f", fs::perms::owner_read); }, {{"f", "modify"}}},
        {"delete", [](const fs::path& d) { write_file(d / "f"); }, [](const fs::path& d) { fs::remove(d / "f"); },
         {{"f", "remove"}}},
        {"new empty folder", nullptr, [](const fs::path& d) { fs::create_directory(d / "sub"); }, {{"sub", "create"}}},
        {"rename", [](const fs::path& d) { write_file(d / "a.txt"); },
         [](const fs::path& d) { fs::rename(d / "a.txt", d / "b.txt"); }, {{"a.txt", "modify"}, {"b.txt", "modify"}}},
        {"created and deleted within the quiet time", nullptr,
         [](const fs::path& d) {
             write_file(d / "t");
             fs::remove(d / "t");
         },
         {{"t", "remove"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        if (c.setup) c.setup(tmp.path());
        auto sink = std::make_shared<RecordingSink>();
        AppHandle app;
        app.set_event_sink(sink);
        WatcherState state;
        // The watch starts after `setup`, so only the changes made by `change` are observed.
        ASSERT_TRUE(start_watcher_internal(Window("main", app), tmp.str(), state).has_value());
        c.change(tmp.path());
        auto ev = sink->next(5000ms);
        ASSERT_TRUE(ev.has_value());
        Batch got;
        for (const auto& item : ev->second)
            got[item.at("path").get<std::string>().substr(tmp.str().size() + 1)] = item.at("kind").get<std::string>();
        EXPECT_EQ(got, c.expected);
        // Stopped explicitly before the case's locals, its folder included, are destroyed.
        stop_watcher_internal(state);
    }
}

// Changes to build.log and assets/logo.png give no batch, while node_modules and .git are still
// reported. Removing dist reports "dist" itself as "remove".
TEST_F(WatcherService, IgnoreRulesTestThePathItself) {
    write_file(at("build.log"));
    write_file(at("assets/logo.png"));
    write_file(at("node_modules/pkg/index.js"));
    write_file(at(".git/HEAD"));
    write_file(at("dist/bundle.js"));
    start(root());

    write_file(at("build.log"), "more");
    write_file(at("assets/logo.png"), "more");
    // 1500 ms with no batch stands for "these two writes were ignored".
    EXPECT_FALSE(next_batch(1500ms).has_value());

    write_file(at("node_modules/pkg/index.js"), "more");
    write_file(at(".git/HEAD"), "ref: refs/heads/x\n");
    // Both writes fall into one batch.
    EXPECT_EQ(next_batch(), (Batch{{"node_modules/pkg/index.js", "other"}, {".git/HEAD", "other"}}));

    fs::remove_all(at("dist"));
    // The batch may also name entries inside dist, so only the "dist" entry is checked.
    const auto batch = next_batch();
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->count("dist"), 1u);
    EXPECT_EQ(batch->at("dist"), "remove");
}

// Both folders made after the start appear in one batch. A file written in the deeper one is then
// reported, which shows watches were added for new folders.
TEST_F(WatcherService, FoldersCreatedAfterTheStartAreWatched) {
    start(root());
    fs::create_directories(at("new/deeper"));
    EXPECT_EQ(next_batch(), (Batch{{"new", "create"}, {"new/deeper", "create"}}));
    write_file(at("new/deeper/file.txt"));
    EXPECT_EQ(next_batch(), (Batch{{"new/deeper/file.txt", "other"}}));
}

// For an absolute folder text, event paths are the tree's paths of the same entries,
// a trailing "/" of the folder text included.
TEST_F(WatcherService, EventPathsAreTheTreesPaths) {
    write_file(at("src/main.cpp"));
    // The trailing slash is part of the text the watch is started with.
    const std::string dir = root() + "/";
    start(dir);
    write_file(at("src/main.cpp"), "int main() {}\n");
    // The raw event is read so the whole payload, absolute paths included, can be compared.
    auto ev = sink_->next(5000ms);
    ASSERT_TRUE(ev.has_value());
    auto tree = services::tree_service::get_file_tree(dir, false);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    // The tree's first node is the root; its first child is expected to be "src".
    const auto& src = tree->front().children->front();
    ASSERT_EQ(src.name, "src");
    // The payload must equal a one-element array whose path is exactly the tree's path for
    // main.cpp.
    EXPECT_EQ(ev->second, nlohmann::json::parse(R"([{"kind":"other","path":")" + src.children->front().path + "\"}]"));
    // Despite the trailing slash in the started text, the path holds a single slash after the
    // root.
    EXPECT_EQ(src.children->front().path, root() + "/src/main.cpp");
}

// A package linked into node_modules is reported under the path the tree lists, so the page
// drops the deleted file from its selection; whether the link or the folder came first on
// disk makes no difference.
TEST_F(WatcherService, AFolderAlsoReachedThroughALinkIsReportedUnderTheTreesPath) {
    // The same layout is built twice, in separate subfolders, with the link made before or after
    // the real folder.
    for (const std::string order : {"link-first", "folder-first"}) {
        SCOPED_TRACE(order);
        const fs::path dir = at(order);
        auto make_link = [&] {
            fs::create_directories(dir / "apps/web/node_modules/@s");
            // The link sits in dir/apps/web/node_modules/@s. Four ".." steps lead back to dir, so
            // it points at dir/packages/foo.
            fs::create_directory_symlink("../../../../packages/foo", dir / "apps/web/node_modules/@s/foo");
        };
        if (order == "link-first") make_link();
        write_file(dir / "packages/foo/src/index.ts");
        if (order != "link-first") make_link();
        start(dir.string());

        auto tree = services::tree_service::get_file_tree(dir.string(), false);
        ASSERT_TRUE(tree.has_value()) << tree.error();
        std::vector<std::string> files;
        std::function<void(const domain::FileTreeNode&)> walk = [&](const domain::FileTreeNode& n) {
            if (!n.is_directory) files.push_back(n.path);
            if (n.children)
                for (const auto& c : *n.children) walk(c);
        };
        walk(tree->front());
        // The tree lists the file once, under packages, not again under the link.
        ASSERT_EQ(files, (std::vector<std::string>{dir.string() + "/packages/foo/src/index.ts"}));

        fs::remove(dir / "packages/foo/src/index.ts");
        const auto batch = next_batch();
        ASSERT_TRUE(batch.has_value());
        // The reported path must be the tree's path relative to the fixture root, for example
        // "link-first/packages/foo/src/index.ts".
        EXPECT_EQ(*batch, (Batch{{files.front().substr(root().size() + 1), "remove"}}));
    }
}

TEST_F(WatcherService, AFailedStartKeepsThePreviousWatch) {
    write_file(at("plain.txt"));
    start(root());
    const std::string file = at("plain.txt").string();
    // A file and a missing path both fail with "Not a directory: " followed by the text given.
    EXPECT_EQ(start_watcher_internal(window_, file, state_).error(), "Not a directory: " + file);
    EXPECT_EQ(start_watcher_internal(window_, root() + "/missing", state_).error(),
              "Not a directory: " + root() + "/missing");
    // The command wrapper fails with the same text.
    EXPECT_EQ(start_watching_command(window_, file, state_).error(), "Not a directory: " + file);
    write_file(at("plain.txt"), "changed");
    // After three failed starts, the watch from the first start still reports.
    EXPECT_EQ(next_batch(), (Batch{{"plain.txt", "other"}}));
}

// The first stop finds the watch and says so. The second finds none and prints the other message.
// Afterwards the state holds no watcher.
TEST_F(WatcherService, TwoStopsSayWhatTheyDid) {
    start(root());
    testing::internal::CaptureStdout();
    stop_watching_command(state_);
    close_workspace(state_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Stopped file watcher.\nNo active file watcher to stop.\n");
    EXPECT_FALSE(state_.watcher.has_value());
}

// The file is recorded before the close but its batch is still waiting out its quiet time. The
// close must still deliver it once, and nothing written after the close is reported.
TEST_F(WatcherService, ABatchWaitingAtCloseIsStillEmittedOnce) {
    start(root());
    write_file(at("late.txt"));
    // The callback records it well within this pause; the batch then waits for its quiet time.
    std::this_thread::sleep_for(100ms);
    testing::internal::CaptureStdout();
    close_workspace(state_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Stopped file watcher.\n");
    EXPECT_EQ(next_batch(), (Batch{{"late.txt", "other"}}));
    write_file(at("after-close.txt"));
    EXPECT_FALSE(next_batch(1500ms).has_value());
}

// The second start replaces the first watch. The first watch's pending batch is still emitted; it
// may name other entries, so only old.txt is counted. The new watch reports new.txt on its own.
TEST_F(WatcherService, AReplacedWatchStillEmitsItsBatchAndTheNewOneReports) {
    start(root());
    write_file(at("old.txt"));
    std::this_thread::sleep_for(100ms);
    start(root());  // as the page does after every event
    auto first = next_batch();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->count("old.txt"), 1u);
    write_file(at("new.txt"));
    auto second = next_batch();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, (Batch{{"new.txt", "other"}}));
}

// Drives the callback directly: the event arrives while the debounce thread is inside emit,
// after it took its batch and emptied the slot, so a new debounce thread must emit it.
TEST_F(WatcherService, AnEventJustAfterABatchWasTakenGetsANewDebounceThread) {
    // A context with no running watch, so events come only from the `handle_watch_event` calls
    // below.
    auto context = make_watch_context(window_, root());
    ASSERT_TRUE(context.has_value()) << context.error();
    const auto ctx = *context;
    // The hook runs inside the first emit on the debounce thread. It captures a copy of the
    // context pointer, which keeps the context alive for that call.
    sink_->on_next_emit([ctx, this] {
        handle_watch_event(*ctx, pw::Event{pw::Kind::Create, pw::Detail::File, {root() + "/second"}});
    });
    // A Modify event with Data detail is recorded as "modify".
    handle_watch_event(*ctx, pw::Event{pw::Kind::Modify, pw::Detail::Data, {root() + "/first"}});
    EXPECT_EQ(next_batch(), (Batch{{"first", "modify"}}));
    EXPECT_EQ(next_batch(), (Batch{{"second", "create"}}));
    // Each event was emitted exactly once; no third batch arrives.
    EXPECT_FALSE(next_batch(1000ms).has_value());
}

TEST_F(WatcherService, EventsThatRecordNothing) {
    auto context = make_watch_context(window_, root());
    ASSERT_TRUE(context.has_value()) << context.error();
    const auto& ctx = **context;
    // An overflow without paths, an access on open, and a modify touching only ignored paths
    // (.log, .png) each record nothing.
    const std::vector<pw::Result> silent = {
        pw::Event{pw::Kind::Other, pw::Detail::Overflow, {}},
        pw::Event{pw::Kind::Access, pw::Detail::Open, {root() + "/opened"}},
        pw::Event{pw::Kind::Modify, pw::Detail::Data, {root() + "/x.log", root() + "/img/a.png"}},
    };
    for (const auto& r : silent) handle_watch_event(ctx, r);
    testing::internal::CaptureStderr();
    // An error result is printed to stderr in the form below and records nothing.
    handle_watch_event(ctx, std::unexpected(pw::Error{"Input/output error (os error 5)", {root() + "/d"}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Watch error: Error { message: \"Input/output error (os error 5)\", paths: [\"" + root() + "/d\"] }\n");
    {
        // Locks pending_mutex, then thread_mutex. Nothing pending and no debounce thread show the
        // silent events started no batch.
        std::lock_guard lock(ctx.holders->pending_mutex);
        EXPECT_TRUE(ctx.holders->pending_changes.empty());
        std::lock_guard slot(ctx.holders->thread_mutex);
        EXPECT_FALSE(ctx.holders->debounce_thread.has_value());
    }
    // A rename's event carrying both paths records both, with the latest kind per path.
    handle_watch_event(ctx, pw::Event{pw::Kind::Create, pw::Detail::File, {root() + "/b"}});
    // b was recorded as "create"; this two-path event sets both a and b to "modify", the latest
    // kind.
    handle_watch_event(ctx, pw::Event{pw::Kind::Modify, pw::Detail::NameBoth, {root() + "/a", root() + "/b"}});
    EXPECT_EQ(next_batch(), (Batch{{"a", "modify"}, {"b", "modify"}}));
}

// Access, Any and Other all map to "other". An invalid byte in the path comes out as the UTF-8
// replacement character. `to_json` writes path before kind and escapes the quote.
TEST(WatcherServiceRecords, KindsTextAndJsonForm) {
    EXPECT_EQ(to_file_change_event("/w/a", ChangeKind::Create).kind, "create");
    EXPECT_EQ(to_file_change_event("/w/a", ChangeKind::Modify).kind, "modify");
    EXPECT_EQ(to_file_change_event("/w/a", ChangeKind::Remove).kind, "remove");
    EXPECT_EQ(to_file_change_event("/w/a", ChangeKind::Access).kind, "other");
    EXPECT_EQ(to_file_change_event("/w/a", ChangeKind::Any).kind, "other");
    EXPECT_EQ(to_file_change_event("/w/a", ChangeKind::Other).kind, "other");
    const auto e = to_file_change_event("/w/bad\xff.txt", ChangeKind::Modify);
    EXPECT_EQ(e.path, "/w/bad\xef\xbf\xbd.txt");
    EXPECT_EQ(to_json(std::vector<FileChangeEvent>{e, {"/w/q\"", "remove"}}).dump(),
              "[{\"path\":\"/w/bad\xef\xbf\xbd.txt\",\"kind\":\"modify\"},{\"path\":\"/w/q\\\"\",\"kind\":\"remove\"}]");
}

// What the program itself does inside the workspace (scans, reads, the page's reopening with
// a new watch) never produces an event, so the page's refresh cannot feed itself.
TEST_F(WatcherService, ReadingAndReopeningTheWorkspaceIsSilent) {
    // Thirty files spread over five folders, m0 to m4, by `i % 5`.
    for (int i = 0; i < 30; ++i) write_file(at("src/m" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".cpp"));
    write_file(at("node_modules/dep/index.js"));
    write_file(at("README.md"));
    start(root());
    // Three rounds of a tree scan, a full read of every file, and a fresh start, as the page does.
    for (int round = 0; round < 3; ++round) {
        auto tree = services::tree_service::get_file_tree(root(), false);
        ASSERT_TRUE(tree.has_value()) << tree.error();
        for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
            if (!e.is_regular_file()) continue;
            // Opening and reading files without writing them must not count as a change.
            std::ifstream in(e.path(), std::ios::binary);  // like the binary test, the counts, the export
            std::string all((std::istreambuf_iterator<char>(in)), {});
            ASSERT_FALSE(all.empty());
        }
        start(root());
    }
    // None of the rounds yields a batch, yet a real edit afterwards is reported.
    EXPECT_FALSE(next_batch(1500ms).has_value());
    write_file(at("README.md"), "edited");
    EXPECT_EQ(next_batch(), (Batch{{"README.md", "other"}}));
}

// The store files written in the program's data folder (and their temporary files) are not
// reported when the workspace contains that folder, however the two are spelled.
TEST(WatcherServiceDataFolder, TheProgramsOwnStoreWritesAreNotReported) {
    struct Case {
        const char* name;
        bool root_trailing_slash;
        bool data_home_through_link;
    };
    // Three spellings: plain, the root with a trailing slash, and the data home reached through a
    // symlink.
    for (const Case c : {Case{"plain", false, false}, Case{"root with a trailing slash", true, false},
                         Case{"data home through a link", false, true}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp, elsewhere;
        const fs::path data_home = tmp.path() / ".local/share";
        // The store folder lies inside the workspace root, so its writes would be seen unless
        // excluded.
        fs::create_directories(data_home / "com.forklume.app");
        fs::path xdg = data_home;
        if (c.data_home_through_link) {
            fs::create_directory_symlink(data_home, elsewhere.path() / "share");
            xdg = elsewhere.path() / "share";
        }
        // XDG_DATA_HOME is saved so it can be restored once the start has read it.
        const char* saved = std::getenv("XDG_DATA_HOME");
        const std::string saved_value = saved ? saved : "";
        ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
        auto sink = std::make_shared<RecordingSink>();
        AppHandle app;
        app.set_event_sink(sink);
        WatcherState state;
        // The data folder is resolved while XDG_DATA_HOME points at `xdg`.
        const auto started = start_watcher_internal(Window("main", app), tmp.str() + (c.root_trailing_slash ? "/" : ""), state);
        // Restored right after the start, before any assertion can return from the test.
        if (saved) ::setenv("XDG_DATA_HOME", saved_value.c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
        ASSERT_TRUE(started.has_value()) << started.error();

        const fs::path store = data_home / "com.forklume.app";
        // Each store file is written to a temporary name, renamed into place and then rewritten.
        // None of these steps may be reported.
        for (const char* name : {"cache.dat", "settings.dat", "workspaces.json"}) {
            const fs::path tmp_file = store / (std::string(name) + ".tmp1234");
            write_file(tmp_file, "{}");
            fs::rename(tmp_file, store / name);
            write_file(store / name, "{\"k\":1}");
        }
        fs::create_directory(store / "sub");
        write_file(store / "sub/deeper.dat");
        // A file beside the store folder, not inside it, so it is reported.
        write_file(tmp.path() / ".local/share/other-app.txt");  // beside the data folder: reported
        auto ev = sink->next(5000ms);
        ASSERT_TRUE(ev.has_value());
        // Exactly one entry: the sibling file. Anything from the store folder would add entries.
        ASSERT_EQ(ev->second.size(), 1u) << ev->second.dump();
        EXPECT_EQ(ev->second[0].at("path"), tmp.str() + "/.local/share/other-app.txt");
        stop_watcher_internal(state);
    }
}

// A burst of 100,000 changes: each path stands once in a batch, the watch goes on.
TEST_F(WatcherService, ABurstOfChangesIsReportedOncePerPath) {
    // A thousand files, opened for writing before the start, so the opens are not observed.
    constexpr int kFiles = 1000;
    std::vector<int> fds;
    for (int i = 0; i < kFiles; ++i) {
        write_file(at("burst/f" + std::to_string(i)));
        fds.push_back(::open(at("burst/f" + std::to_string(i)).c_str(), O_WRONLY));
    }
    start(root());
    // 100,000 one-byte writes at offset 0, a hundred per file, spread over the open descriptors.
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(::pwrite(fds[i % kFiles], "y", 1, 0), 1);
    for (int fd : fds) ::close(fd);
    std::set<std::string> seen;
    // Drains batches until 3 s pass without one.
    while (auto batch = next_batch(3000ms))
        for (const auto& [path, kind] : *batch) seen.insert(path);
    // The kernel's queue may overflow and lose some of them; what came names files of the burst.
    EXPECT_FALSE(seen.empty());
    for (const auto& p : seen) EXPECT_TRUE(p.starts_with("burst/f")) << p;
    // The watch still reports after the burst.
    write_file(at("after.txt"));
    EXPECT_EQ(next_batch(), (Batch{{"after.txt", "other"}}));
}

TEST_F(WatcherService, TheWatchedRootGoingAwayLeavesTheProcessHealthy) {
    TempDir other;
    fs::create_directories(at("root/sub"));
    fs::create_directories(at("second"));
    start(at("root").string());
    // sub is made unreadable while watched; its permissions are restored below so `remove_all` can
    // descend into it.
    fs::permissions(at("root/sub"), fs::perms::none);  // made unreadable while watched
    fs::rename(at("root"), at("moved"));
    auto moved = next_batch();
    ASSERT_TRUE(moved.has_value());
    // Renaming the watched root away reports the root's old path as "modify".
    EXPECT_EQ(moved->at("root"), "modify");
    fs::permissions(at("moved/sub"), fs::perms::owner_all);
    fs::remove_all(at("moved"));
    auto removed = next_batch();
    ASSERT_TRUE(removed.has_value());
    // Deleting the moved tree reports the old root path as "remove".
    EXPECT_EQ(removed->at("root"), "remove");

    // A new start on another folder replaces the dead watch and reports normally.
    start(at("second").string());
    write_file(at("second/alive.txt"));
    EXPECT_EQ(next_batch(), (Batch{{"second/alive.txt", "other"}}));
    testing::internal::CaptureStdout();
    stop_watcher_internal(state_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Stopped file watcher.\n");
}

// Reaching the system's watch limit fails the start with the limit's text, gives back what
// the failed start placed, and leaves the previous watch reporting.
TEST(WatcherServiceLimitDeathTest, TheWatchLimitFailsTheStartAndKeepsThePreviousWatch) {
    // Skipped when the helper reports that watch limits cannot be set here.
    if (!watch_support::watch_limits_available()) GTEST_SKIP() << "user namespaces are not available here";
    // The threadsafe style runs the child by re-executing the test binary, so the scenario starts
    // in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The scenario returns an empty text on success and otherwise a reason; the test expects the
    // child to exit with code 0.
    const auto scenario = []() -> std::string {
        TempDir small, big, medium;
        // small needs 5 watches (root plus 4 folders), big needs 61 and medium needs 20.
        for (int i = 0; i < 4; ++i) fs::create_directories(small.path() / ("d" + std::to_string(i)));
        for (int i = 0; i < 60; ++i) fs::create_directories(big.path() / ("d" + std::to_string(i)));
        for (int i = 0; i < 19; ++i) fs::create_directories(medium.path() / ("d" + std::to_string(i)));
        // With the watch limit set to 30, small fits and big cannot.
        if (!watch_support::enter_watch_limit(30)) return "cannot set the limit";
        auto sink = std::make_shared<RecordingSink>();
        AppHandle app;
        app.set_event_sink(sink);
        const Window window("main", app);
        WatcherState state;
        if (auto r = start_watcher_internal(window, small.str(), state); !r) return "small: " + r.error();
        const auto failed = start_watcher_internal(window, big.str(), state);
        // Only the start of the message is checked; the bracketed list that follows is not.
        const std::string prefix = "Failed to start watching directory '" + big.str() +
                                   "': OS file watch limit reached (fs.inotify.max_user_watches) about [\"";
        if (failed) return "the start beyond the limit succeeded";
        if (!failed.error().starts_with(prefix)) return "unexpected text: " + failed.error();
        write_file(small.path() / "d1/still.txt");
        auto ev = sink->next(5000ms);
        if (!ev || ev->second.size() != 1 || ev->second[0].at("path") != small.str() + "/d1/still.txt")
            return "the previous watch did not report";
        // 5 + 20 watches fit under 30 only if the failed start gave its watches back.
        if (auto r = start_watcher_internal(window, medium.str(), state); !r) return "medium: " + r.error();
        stop_watcher_internal(state);
        return "";
    };
    EXPECT_EXIT(watch_support::exit_with(scenario()), testing::ExitedWithCode(0), "");
}

// When no further inotify instance can be had, the start fails before any watch is placed,
// and the previous watch goes on reporting.
TEST(WatcherServiceLimitDeathTest, NoWatcherToBeHadFailsTheStartAndKeepsThePreviousWatch) {
    if (!watch_support::watch_limits_available()) GTEST_SKIP() << "user namespaces are not available here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto scenario = []() -> std::string {
        TempDir first, second;
        // With these limits the first start gets a watcher and the second cannot.
        if (!watch_support::enter_watch_limit(100, 1)) return "cannot set the limit";
        auto sink = std::make_shared<RecordingSink>();
        AppHandle app;
        app.set_event_sink(sink);
        const Window window("main", app);
        WatcherState state;
        if (auto r = start_watcher_internal(window, first.str(), state); !r) return "first: " + r.error();
        const auto failed = start_watching_command(window, second.str(), state);
        if (failed) return "a second inotify instance was created";
        // The failure text must match exactly.
        if (failed.error() != "Failed to create file watcher: Too many open files (os error 24)")
            return "unexpected text: " + failed.error();
        write_file(first.path() / "still.txt");
        auto ev = sink->next(5000ms);
        if (!ev || ev->second.size() != 1 || ev->second[0].at("path") != first.str() + "/still.txt")
            return "the previous watch did not report";
        return "";
    };
    EXPECT_EXIT(watch_support::exit_with(scenario()), testing::ExitedWithCode(0), "");
}

}  // namespace
