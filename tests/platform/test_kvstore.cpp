/*
 * Tests the key-value store module on real files under a temporary data home: path choice from the
 * environment, one shared Store per file name, loading of damaged content, the fixed pretty layout
 * on save, the delayed automatic save, saving every store at exit, error texts, and how a save
 * replaces the file. A store opened after a DataHome is created resolves its path under that home,
 * as the exit test's expected path shows. Several tests save in a child process through in_child
 * to apply a file-size limit, drop root or kill a writer mid-save. The parent then checks that the
 * old file is whole and no temporary is left.
 */
#include "platform/kvstore/kvstore.hpp"

#include "../support/data_home.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kv = forklume_lib::platform::kvstore;
namespace fs = std::filesystem;
using nlohmann::json;
using test_support::DataHome;
using test_support::read_bytes;
using test_support::write_bytes;

namespace {

// Records the error's plain text as a test failure when the open fails.
std::shared_ptr<kv::Store> open(std::string_view name) {
    auto s = kv::open_store(name);
    EXPECT_TRUE(s) << s.error().plain();
    return s ? *s : nullptr;
}

// Waits (up to a generous bound) until the file holds `bytes`.
bool eventually_holds(const fs::path& path, const std::string& bytes) {
    // 500 polls 10 ms apart bound the wait at about five seconds.
    for (int i = 0; i < 500; ++i) {
        if (fs::exists(path) && read_bytes(path) == bytes) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Sorted so comparisons with expected lists don't depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(KvStore, DataFolderFollowsTheEnvironment) {
    // HOME is saved so it can be restored at the end, since setenv changes it for the whole test
    // process.
    const char* saved_home = std::getenv("HOME");
    const std::string home = saved_home ? saved_home : "";
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    // An absolute XDG_DATA_HOME is used as is, with the app folder name appended.
    EXPECT_EQ(*kv::app_data_dir(), fs::path("/x/data/com.forklume.app"));
    ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
    ::setenv("HOME", "/home/u", 1);
    // With XDG_DATA_HOME unusable, the path falls back to HOME plus .local/share.
    EXPECT_EQ(*kv::app_data_dir(), fs::path("/home/u/.local/share/com.forklume.app"));
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "", 1);  // empty: the password database's home
    // With HOME empty only the shape of the result is checked, because the account's home differs
    // from machine to machine.
    const auto from_passwd = kv::app_data_dir();
    ASSERT_TRUE(from_passwd);
    EXPECT_EQ(from_passwd->filename(), "com.forklume.app");
    EXPECT_TRUE(from_passwd->is_absolute());
    if (saved_home) ::setenv("HOME", home.c_str(), 1); else ::unsetenv("HOME");
}

TEST(KvStore, OpensOneObjectPerFileAndReadsItOnce) {
    DataHome home;
    write_bytes(home.file("settings.dat"), R"({"a": 1})");
    auto first = open("settings.dat");
    EXPECT_EQ(*first->get("a"), json(1));
    write_bytes(home.file("settings.dat"), R"({"a": 2})");  // changed by another program
    auto again = open("settings.dat");
    // The second open returns the same shared object and does not reread the file, so the value
    // written in between stays unseen.
    EXPECT_EQ(first, again);
    EXPECT_EQ(*again->get("a"), json(1));
    EXPECT_EQ(kv::find_store(first->id()), first);
    EXPECT_EQ(first->path(), home.file("settings.dat"));
    auto other = open("workspaces.json");
    EXPECT_NE(other->id(), first->id());
    // An id never handed out finds nothing.
    EXPECT_EQ(kv::find_store(987654), nullptr);
}

TEST(KvStore, RefusesNamesThatAreNotPlainFileNames) {
    DataHome home;
    // Empty, dot and dot-dot names, names with a slash and a name with an embedded NUL are each
    // refused as InvalidName.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "../cache.dat", "a/b", "/etc/passwd", std::string("a\0b", 3)}) {
        const auto s = kv::open_store(name);
        ASSERT_FALSE(s) << name;
        EXPECT_EQ(s.error().kind(), kv::StoreError::Kind::InvalidName);
    }
}

TEST(KvStore, UnreadableContentGivesAnEmptyStore) {
    std::string huge = "{\"big\": [";
    // 400000 entries of nine bytes make a document of about 3.6 MB, which must still load.
    for (int i = 0; i < 400'000; ++i) huge += "12345678,";
    huge += "0], \"k\": \"v\"}";
    const struct {
        const char* what;
        std::string bytes;
        bool readable;
    } cases[] = {
        {"empty", "", false},
        {"blank", " \n\t", false},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false},
        {"array", "[1, 2]", false},
        {"string", "\"text\"", false},
        {"null", "null", false},
        {"truncated", "{\"k\": \"v\", \"a\": [1, 2", false},
        {"trailing text", "{\"k\": \"v\"} x", false},
        {"not UTF-8", "{\"k\": \"v\xff\"}", false},
        {"deeply nested", "{\"k\": \"v\", \"n\": " + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
         false},
        {"huge", huge, true},
        {"repeated key", "{\"k\": \"old\", \"k\": \"v\"}", true},
        {"with BOM-free UTF-8", "{\"k\": \"v\", \"é\": \"✓\"}", true},
    };
    // Each case gets its own data home, so one case's file can't leak into the next.
    for (const auto& c : cases) {
        DataHome home;
        write_bytes(home.file("cache.dat"), c.bytes);
        auto store = open("cache.dat");
        // Readable cases must find k equal to v, and the repeated-key case keeps the last value.
        // Content that is not a JSON object, not valid UTF-8 or nested too deeply loads as an
        // empty store.
        if (c.readable) {
            EXPECT_EQ(store->get("k"), json("v")) << c.what;
        } else {
            EXPECT_EQ(store->length(), 0u) << c.what;
        }
        // Nothing was written by reading.
        EXPECT_EQ(read_bytes(home.file("cache.dat")), c.bytes) << c.what;
    }
    DataHome missing;
    EXPECT_EQ(open("cache.dat")->length(), 0u);
    // Opening a missing store creates nothing, not even the app folder.
    EXPECT_FALSE(fs::exists(missing.app_dir()));
    DataHome folder_in_place;
    fs::create_directories(folder_in_place.file("cache.dat"));
    // A folder standing where the file should be also loads as empty.
    EXPECT_EQ(open("cache.dat")->length(), 0u);
}

TEST(KvStore, SavesInTheFixedLayout) {
    DataHome home;
    auto store = open("workspaces.json");
    // An empty store saves as the two characters {}.
    ASSERT_TRUE(store->save());
    EXPECT_EQ(read_bytes(home.file("workspaces.json")), "{}");
    store->set("recent", json::parse(R"([{"path":"/w/a \"q\"\\","name":"/w/a"},{"path":"/ü/✓","name":"tab\t"}])"));
    store->set("empty", json::object());
    store->set("list", json::array());
    store->set("n", json::parse("[-1, 18446744073709551615, 1.5, 2.0, true, null]"));
    ASSERT_TRUE(store->save());
    // Keys are sorted, nesting is indented two spaces, strings are escaped, and the largest u64
    // and 2.0 are written exactly.
    EXPECT_EQ(read_bytes(home.file("workspaces.json")),
              "{\n"
              "  \"empty\": {},\n"
              "  \"list\": [],\n"
              "  \"n\": [\n"
              "    -1,\n"
              "    18446744073709551615,\n"
              "    1.5,\n"
              "    2.0,\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"recent\": [\n"
              "    {\n"
              "      \"name\": \"/w/a\",\n"
              "      \"path\": \"/w/a \\\"q\\\"\\\\\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"tab\\t\",\n"
              "      \"path\": \"/ü/✓\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // The save leaves no file in the folder but the store's own.
    EXPECT_EQ(folder_entries(home.app_dir()), (std::vector<std::string>{"workspaces.json"}));  // no temporary left
}

TEST(KvStore, GetHasSetDeleteClear) {
    DataHome home;
    auto store = open("settings.dat");
    EXPECT_FALSE(store->get("k"));
    EXPECT_FALSE(store->has("k"));
    store->set("k", json::parse(R"({"a":1,"b":2})"));
    store->set("k", json::parse(R"({"c":3})"));  // replaced whole, not merged
    EXPECT_EQ(*store->get("k"), json::parse(R"({"c":3})"));
    EXPECT_TRUE(store->has("k"));
    auto copy = *store->get("k");
    copy["d"] = 4;  // a copy: the store is unchanged
    EXPECT_EQ(store->get("k")->size(), 1u);
    EXPECT_TRUE(store->remove("k"));
    // remove reports whether the key existed, so a second remove of the same key yields false.
    EXPECT_FALSE(store->remove("k"));
    store->set("x", 1);
    store->set("y", 2);
    EXPECT_EQ(store->snapshot(), json::parse(R"({"x":1,"y":2})"));
    store->clear();
    EXPECT_EQ(store->length(), 0u);
}

TEST(KvStore, ChangesReachTheFileThroughTheAutomaticSave) {
    DataHome home;
    auto store = open("workspaces.json");
    for (int i = 0; i <= 50; ++i) store->set("n", i);  // each change restarts the delay
    // The file is polled because the save runs after a delay; only the last of the 51 values has
    // to reach it.
    EXPECT_TRUE(eventually_holds(home.file("workspaces.json"), "{\n  \"n\": 50\n}"));
    // m is set and removed before the next save, so the file never has to show it.
    store->set("m", 1);
    EXPECT_TRUE(store->remove("m"));
    store->set("n", 51);
    EXPECT_TRUE(eventually_holds(home.file("workspaces.json"), "{\n  \"n\": 51\n}"));
}

TEST(KvStore, ExitSavesEveryOpenedStoreAndLogsFailures) {
    test_support::LogCapture log;
    DataHome home;
    auto untouched = open("settings.dat");  // opened, never changed, no file yet
    write_bytes(home.file("workspaces.json"), "{\"recent\": []}");
    auto read_only_use = open("workspaces.json");
    (void)read_only_use->get("recent");

    DataHome blocked;  // its data folder cannot be created: a file stands where a folder must be
    write_bytes(blocked.home() / "com.forklume.app", "not a folder");
    auto failing = open("cache.dat");
    failing->set("token_cache", json::object());

    // Every opened store is written: the untouched one gets a new {} file, and the one only read
    // is rewritten in the fixed layout. The failing one is logged at ERROR with its path and the
    // diagnostic error form, while the others are still written.
    kv::save_all_at_exit();
    EXPECT_EQ(read_bytes(home.file("settings.dat")), "{}");
    EXPECT_EQ(read_bytes(home.file("workspaces.json")), "{\n  \"recent\": []\n}");
    const std::string expected = "failed to save store \"" + (blocked.home() / "com.forklume.app/cache.dat").string() +
                                 "\" with error Io(Os { code: 20, kind: NotADirectory, message: \"Not a directory\" })";
    const auto errors = log.messages("ERROR", "forklume_lib::platform::kvstore");
    EXPECT_NE(std::find(errors.begin(), errors.end(), expected), errors.end()) << log.all();
    // The file blocking the folder is left as it was.
    EXPECT_EQ(read_bytes(blocked.home() / "com.forklume.app"), "not a folder");
}

TEST(KvStore, ErrorForms) {
    DataHome blocked;
    write_bytes(blocked.home() / "com.forklume.app", "x");
    auto store = open("cache.dat");
    // A file stands where the app folder must go, so creating the folder fails with errno 20.
    const auto saved = store->save();
    ASSERT_FALSE(saved);
    // plain() gives the OS message and its number; diagnostic() gives the structured form naming
    // the code, the kind and the message.
    EXPECT_EQ(saved.error().plain(), "Not a directory (os error 20)");
    EXPECT_EQ(saved.error().diagnostic(), "Io(Os { code: 20, kind: NotADirectory, message: \"Not a directory\" })");
    EXPECT_EQ(kv::StoreError::io(13).plain(), "Permission denied (os error 13)");
    EXPECT_EQ(kv::StoreError::io(13).diagnostic(),
              "Io(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })");
    EXPECT_EQ(kv::StoreError::io(28).diagnostic(),
              "Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\" })");
    EXPECT_EQ(kv::StoreError::unknown_path().plain(), "unknown path");
}

// A write that fails half-way (here: the file-size limit, as a full disk would) leaves the
// old file whole and no temporary file behind.
TEST(KvStore, FailedWriteLeavesTheOldFileWhole) {
    DataHome home;
    const std::string old = "{\n  \"recent\": []\n}";
    write_bytes(home.file("workspaces.json"), old);
    auto store = open("workspaces.json");
    store->set("recent", json(std::string(10000, 'x')));
    // Stopping the parent's automatic save leaves the child's save as the only write to the file.
    store->stop_autosave();  // only the child writes
    // The lambda runs in a child process and its return value comes back as rc: 2 means the limit
    // could not be set, and 1 means the save did not fail with EFBIG.
    const int rc = test_support::in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Ignoring SIGXFSZ makes a write past the 4096-byte limit fail with EFBIG instead of
        // killing the child; the 10000-character value pushes the new text past that limit.
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        const auto saved = store->save();
        if (saved || saved.error().os_error() != EFBIG) {
            std::fprintf(stderr, "save: %s\n", saved ? "succeeded" : saved.error().diagnostic().c_str());
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // After the failed write the file holds the old text and the folder holds no temporary.
    EXPECT_EQ(read_bytes(home.file("workspaces.json")), old);
    EXPECT_EQ(folder_entries(home.app_dir()), (std::vector<std::string>{"workspaces.json"}));
}

// As an unprivileged user: a read-only store file and a read-only folder are not written,
// their files stay as they were.
TEST(KvStore, ReadOnlyFileOrFolderIsNotWritten) {
    DataHome home;
    const std::string old = "{\n  \"k\": 1\n}";
    write_bytes(home.file("settings.dat"), old);
    write_bytes(home.file("cache.dat"), old);
    ::chown(home.app_dir().c_str(), 65534, 65534);
    ::chown(home.file("settings.dat").c_str(), 65534, 65534);
    ::chown(home.file("cache.dat").c_str(), 65534, 65534);
    // Return codes 3 and 4 tell which of the two saves did not fail with EACCES; 2 means root
    // could not be dropped.
    const int rc = test_support::in_child([&] {
        if (!test_support::drop_root()) return 2;
        // Read-only file in a writable folder.
        ::chmod(home.file("settings.dat").c_str(), 0444);
        auto settings = kv::open_store("settings.dat");
        (*settings)->set("k", 2);
        auto saved = (*settings)->save();
        // A read-only file refuses the save even though its folder is writable.
        if (saved || saved.error().os_error() != EACCES) return 3;
        // Writable file in a read-only folder.
        ::chmod(home.app_dir().c_str(), 0555);
        auto cache = kv::open_store("cache.dat");
        (*cache)->set("k", 2);
        saved = (*cache)->save();
        // A read-only folder refuses the save even though the file itself is writable.
        if (saved || saved.error().os_error() != EACCES) return 4;
        (*settings)->stop_autosave();
        (*cache)->stop_autosave();
        return 0;
    });
    ::chmod(home.app_dir().c_str(), 0755);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_bytes(home.file("settings.dat")), old);
    EXPECT_EQ(read_bytes(home.file("cache.dat")), old);
    // Neither failed save left a temporary beside the two files.
    EXPECT_EQ(folder_entries(home.app_dir()), (std::vector<std::string>{"cache.dat", "settings.dat"}));
}

TEST(KvStore, ReplacingKeepsPermissionsAndFollowsLinks) {
    DataHome home;
    write_bytes(home.file("settings.dat"), "{}");
    ::chmod(home.file("settings.dat").c_str(), 0640);
    write_bytes(home.home() / "elsewhere" / "real.json", "{}");
    fs::create_symlink(home.home() / "elsewhere" / "real.json", home.file("workspaces.json"));
    auto settings = open("settings.dat");
    settings->set("k", 1);
    ASSERT_TRUE(settings->save());
    // The replaced file keeps mode 0640 rather than taking a default mode.
    EXPECT_EQ(fs::status(home.file("settings.dat")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto linked = open("workspaces.json");
    linked->set("k", 1);
    ASSERT_TRUE(linked->save());
    // Saving through a symbolic link keeps the link and writes the new text into its target.
    EXPECT_TRUE(fs::is_symlink(home.file("workspaces.json")));
    EXPECT_EQ(read_bytes(home.home() / "elsewhere" / "real.json"), "{\n  \"k\": 1\n}");
}

// Changes and saves from many threads while another thread keeps reading the file: every
// read sees a whole JSON object, and the last save holds every thread's last value.
TEST(KvStore, ConcurrentChangesAndSavesNeverTearTheFile) {
    DataHome home;
    auto store = open("cache.dat");
    ASSERT_TRUE(store->save());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const std::string bytes = read_bytes(home.file("cache.dat"));
            // Parsing without exceptions marks a partial file as discarded, and anything that is
            // not a whole object counts as torn.
            const auto v = json::parse(bytes, nullptr, false);
            if (v.is_discarded() || !v.is_object()) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                store->set("t" + std::to_string(t), i);
                // Every twentieth change also saves, so saves run while other threads keep
                // changing the store.
                if (i % 20 == 0) (void)store->save();
            }
        });
    }
    for (auto& w : writers) w.join();
    // This last save, after every writer has finished, must hold 199, each thread's final value.
    ASSERT_TRUE(store->save());
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    const auto saved = json::parse(read_bytes(home.file("cache.dat")));
    for (int t = 0; t < 6; ++t) EXPECT_EQ(saved["t" + std::to_string(t)], 199);
}

// A process killed during a save leaves its temporary file; the next opening of the store
// removes it. Files that are not certainly ours and abandoned stay: other names, a link, a
// file whose writer still runs, and one that a running writer holds locked.
TEST(KvStore, TemporaryFilesOfKilledSavesAreRemovedWhenTheStoreOpens) {
    DataHome home;
    const std::string old = "{\n  \"k\": 1\n}";
    write_bytes(home.file("cache.dat"), old);
    // At 32 MiB, each save keeps its temporary file in place for a while, which gives the polling
    // below a chance to see it.
    const std::string big = std::string(32 << 20, 'x');
    auto temporaries = [&] {
        std::vector<std::string> found;
        for (const auto& name : folder_entries(home.app_dir()))
            if (name.starts_with(".cache.dat.")) found.push_back(name);
        return found;
    };
    pid_t killed = -1;
    // Up to 20 attempts. Each forks a child that saves in a loop, waits up to 10 s (100000 polls
    // of 100 µs) for a temporary to appear, then kills the child mid-save.
    for (int attempt = 0; attempt < 20 && temporaries().empty(); ++attempt) {
        // Flushing before fork keeps buffered output from being written twice, once by each
        // process.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) (void)kv::write_file_atomically(home.file("cache.dat"), big);
        }
        for (int i = 0; i < 100000 && temporaries().empty(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        killed = pid;
    }
    const auto left = temporaries();
    // The killed child must have left exactly one temporary; otherwise no save was interrupted.
    ASSERT_EQ(left.size(), 1u) << "no save was caught in the middle";

    const std::string dead = std::to_string(killed);
    const std::string live = std::to_string(::getpid());
    // Each name fails one of the conditions for removal, as its comment says, so each must survive
    // the cleanup.
    const std::vector<std::string> kept = {
        ".cache.dat." + dead + "-999999.tmp",              // another program's form
        ".cache.dat.forklume-save-" + dead + "-x",        // not our form
        ".cache.dat.forklume-save-" + live + "-1",        // its writer still runs
        ".cache.dat.forklume-save-" + dead + "-2",        // locked by a running writer
        ".settings.dat.forklume-save-" + dead + "-3",     // another store's, left to it
        "cache.dat.forklume-save-" + dead + "-4",         // no leading dot
    };
    for (const auto& name : kept) write_bytes(home.app_dir() / name, "user data");
    // The lock is taken by this running process and held until after the store opens.
    const int locked = ::open((home.app_dir() / kept[3]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(locked, LOCK_EX), 0);
    write_bytes(home.home() / "elsewhere", "user data");
    const std::string link = ".cache.dat.forklume-save-" + dead + "-5";
    // A link named like an abandoned temporary must stay, and its target must stay untouched.
    fs::create_symlink(home.home() / "elsewhere", home.app_dir() / link);

    // Opening the store runs the cleanup, which must remove only the killed child's temporary.
    auto store = open("cache.dat");
    ::close(locked);
    auto expected = kept;
    expected.push_back(link);
    expected.push_back("cache.dat");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_entries(home.app_dir()), expected);
    EXPECT_EQ(read_bytes(home.home() / "elsewhere"), "user data");
    const auto value = store->snapshot();
    // The killed saves wrote runs of x, which is not JSON. So the file holds either the old object
    // or, after a complete save, content that loads as an empty store; anything else means a torn
    // file.
    EXPECT_TRUE(value == json::parse(old) || value == json::object()) << "the store file was torn";
}
