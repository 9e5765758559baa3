/*
 * Exercises the token cache service against a per-test data home, where entries live under the
 * 'token_cache' key of the key-value store file cache.dat. Each test checks what load_cache,
 * check_cache, update_cache, save_cache and clear_cache return, and the log lines they write under
 * the service's target. A CacheState wraps a lockable map whose lookups and inserts reorder
 * entries and evict at a capacity of 1000, and several tests trace that order. Other tests cover
 * malformed stored values, an unwritable or undeterminable data folder, a lock left unusable after
 * a throw, and saves running alongside many threads.
 */
#include "services/cache_service.hpp"

#include "platform/kvstore/kvstore.hpp"

#include "../support/data_home.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace cs = forklume_lib::services::cache_service;
namespace kv = forklume_lib::platform::kvstore;
namespace fs = std::filesystem;
using nlohmann::json;
using test_support::DataHome;
using test_support::LogCapture;
using test_support::read_bytes;
using test_support::write_bytes;

namespace {

// Target of every log line the cache service writes. The tests filter captured messages by level
// and by this target.
constexpr std::string_view T = "forklume_lib::services::cache_service";

// Builds a fresh state from whatever cache.dat the current DataHome holds. Each call gives an
// independent map and lock, which CacheLock relies on when it loads a second state.
std::shared_ptr<cs::CacheState> load_state() {
    return std::make_shared<cs::CacheState>(cs::load_cache());
}

// Puts a token_cache value next to a sibling key 'other', so tests can show that rewriting or
// clearing the cache key keeps other keys. For example, stored_cache("[]") gives {"other": [1, 2],
// "token_cache": []}.
std::string stored_cache(const std::string& token_cache_json) {
    return "{\"other\": [1, 2], \"token_cache\": " + token_cache_json + "}";
}

// Sets both the access and modification times to secs plus nsecs. AT_SYMLINK_NOFOLLOW applies them
// to the path itself, so the tests call it only on regular files.
void set_mtime(const fs::path& p, time_t secs, long nsecs) {
    const timespec times[2] = {{secs, nsecs}, {secs, nsecs}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Collects keys in the order for_each visits them while holding the map lock. The eviction test
// reads this order as most recently used first.
std::vector<std::string> keys_in_order(cs::CacheState& state) {
    std::vector<std::string> keys;
    auto map = state.map.lock();
    (*map)->for_each([&](const std::string& k, const cs::CacheEntry&) { keys.push_back(k); });
    return keys;
}

}  // namespace

TEST(CacheModifiedSecs, FollowsLinksAndDropsFractions) {
    DataHome home;
    const auto file = home.home() / "f.txt";
    write_bytes(file, "x");
    set_mtime(file, 1700000000, 999999999);
    EXPECT_EQ(*cs::get_current_modified_secs(file.string()), 1700000000u);
    fs::create_symlink(file, home.home() / "link");
    EXPECT_EQ(*cs::get_current_modified_secs((home.home() / "link").string()), 1700000000u);
    // Five nanoseconds past the epoch rounds down to 0, a valid result rather than an error.
    set_mtime(file, 0, 5);
    EXPECT_EQ(*cs::get_current_modified_secs(file.string()), 0u);
    // A time before the epoch fails with a system time error instead of wrapping to a huge
    // unsigned value.
    set_mtime(file, -5, 0);
    EXPECT_EQ(cs::get_current_modified_secs(file.string()).error(),
              "System time error: second time provided was later than self");
    fs::create_symlink(home.home() / "missing", home.home() / "dangling");
    EXPECT_EQ(cs::get_current_modified_secs((home.home() / "dangling").string()).error(),
              "Failed to get metadata: No such file or directory (os error 2)");
    // std::string("\0x", 2) appends a NUL and an 'x', which no file name can hold, so the metadata
    // lookup fails before the file system is asked.
    EXPECT_EQ(cs::get_current_modified_secs(file.string() + std::string("\0x", 2)).error(),
              "Failed to get metadata: file name contained an unexpected NUL byte");
}

// cache_entry_from_json accepts an object with path, modified and token_count in any order,
// ignoring unknown keys and matching names case-sensitively. It also accepts an array of exactly
// those three values in that order. Counts must be non-negative integers that fit 64 bits: a
// negative value, any float (even 5e0), a string, or 2^64 (which parses as a float) fails with the
// text given.
TEST(CacheEntryJson, ReadsObjectsAndThreeElementArraysOnly) {
    const struct {
        const char* value;
        const char* error;  // null: readable as {"/a", 5, 7}
    } cases[] = {
        {R"({"path":"/a","modified":5,"token_count":7})", nullptr},
        {R"({"token_count":7,"extra":[1],"modified":5,"path":"/a","Path":1})", nullptr},
        {R"(["/a",5,7])", nullptr},
        {R"({"path":"/a","modified":5})", "missing field `token_count`"},
        {R"({"Path":"/a","modified":5,"token_count":7})", "missing field `path`"},
        {R"({"path":"/a","modified":-1,"token_count":7})", "invalid value: integer `-1`, expected u64"},
        {R"({"path":"/a","modified":1.5,"token_count":7})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"path":"/a","modified":5e0,"token_count":7})", "invalid type: floating point `5.0`, expected u64"},
        {R"({"path":"/a","modified":"5","token_count":7})", "invalid type: string \"5\", expected u64"},
        {R"({"path":"/a","modified":5,"token_count":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"({"path":7,"modified":"x","token_count":7})", "invalid type: string \"x\", expected u64"},  // key order
        {R"({"path":null,"modified":5,"token_count":7})", "invalid type: null, expected a string"},
        {R"([])", "invalid length 0, expected struct CacheEntry with 3 elements"},
        {R"(["/a",5])", "invalid length 2, expected struct CacheEntry with 3 elements"},
        {R"(["/a",5,7,8])", "invalid length 4, expected fewer elements in array"},
        {R"([5,5])", "invalid type: integer `5`, expected a string"},
        {R"("x")", "invalid type: string \"x\", expected struct CacheEntry"},
        {R"(12)", "invalid type: integer `12`, expected struct CacheEntry"},
        {R"(null)", "invalid type: null, expected struct CacheEntry"},
    };
    // A null error marks the accepted cases, which must all read as path "/a", modified 5 and
    // token_count 7. Every other case must fail with exactly its listed message.
    for (const auto& c : cases) {
        const auto entry = cs::cache_entry_from_json(json::parse(c.value));
        if (!c.error) {
            ASSERT_TRUE(entry) << c.value << ": " << entry.error();
            EXPECT_EQ(entry->path, "/a");
            EXPECT_EQ(entry->modified, 5u);
            EXPECT_EQ(entry->token_count, 7u);
        } else {
            ASSERT_FALSE(entry) << c.value;
            EXPECT_EQ(entry.error(), c.error) << c.value;
        }
    }
    // Writing always produces the object form, with keys in the sorted order nlohmann::json keeps
    // by default. An entry read from an array therefore comes back as an object.
    EXPECT_EQ(cs::cache_entry_to_json({"/p", 1, 2}).dump(), R"({"modified":1,"path":"/p","token_count":2})");
}

// With no data folder, loading logs two INFO lines and creates nothing on disk. The empty map
// still reports capacity 1000. The first save writes the pretty-printed store with an empty
// token_cache object and logs a single DEBUG line.
TEST(CacheLoad, FirstStartWithNoDataFolder) {
    LogCapture log;
    DataHome home;
    auto state = load_state();
    EXPECT_EQ(log.messages("INFO", T), (std::vector<std::string>{"Attempting to load token cache...",
                                                                 "No 'token_cache' key found in store. Creating new cache."}));
    EXPECT_FALSE(fs::exists(home.app_dir()));
    {
        // The map is inspected through its lock guard, released at the end of this block before
        // save_cache takes the lock again.
        auto map = state->map.lock();
        EXPECT_EQ((*map)->size(), 0u);
        EXPECT_EQ((*map)->capacity(), 1000u);
    }
    ASSERT_TRUE(cs::save_cache(*state));
    EXPECT_EQ(read_bytes(home.file("cache.dat")), "{\n  \"token_cache\": {}\n}");
    const auto debug = log.messages("DEBUG", T);
    EXPECT_EQ(debug, std::vector<std::string>{"Token cache saved successfully."});
}

// Text that is not JSON, a top-level array, and truncated JSON are all treated as a store without
// the key. No ERROR is logged and the file is left as it is. The next save replaces it whole, so
// the old bytes are gone afterwards.
TEST(CacheLoad, UnreadableFileStartsEmptyAndIsReplacedWhole) {
    for (const std::string bytes : {"not json", "[{\"token_cache\": {}}]", "{\"token_cache\": "}) {
        LogCapture log;
        DataHome home;
        write_bytes(home.file("cache.dat"), bytes);
        auto state = load_state();
        EXPECT_EQ(log.messages("INFO", T).back(), "No 'token_cache' key found in store. Creating new cache.");
        EXPECT_TRUE(log.messages("ERROR", T).empty());
        EXPECT_EQ(read_bytes(home.file("cache.dat")), bytes);  // untouched until the next save
        ASSERT_TRUE(cs::update_cache("/a", 1, 2, *state));
        ASSERT_TRUE(cs::save_cache(*state));
        EXPECT_EQ(read_bytes(home.file("cache.dat")),
                  "{\n  \"token_cache\": {\n    \"/a\": {\n      \"modified\": 1,\n      \"path\": \"/a\",\n"
                  "      \"token_count\": 2\n    }\n  }\n}");
    }
}

// A token_cache value that is not a map, or has any entry that fails to read, is dropped entirely,
// including the valid /a entry in the third case. Loading logs the reason, starts empty, and at
// once rewrites the file without the key while keeping 'other'.
TEST(CacheLoad, CorruptOrLegacyValueIsDiscardedAndDeleted) {
    const struct {
        const char* token_cache;
        const char* description;
    } cases[] = {
        {R"([["/a", 1, 2]])", "invalid type: sequence, expected a map"},
        {R"("text")", "invalid type: string \"text\", expected a map"},
        {R"({"/a": {"path": "/a", "modified": 1, "token_count": 2},
             "/b": {"path": "/b", "modified": -3, "token_count": 2}})",
         "invalid value: integer `-3`, expected u64"},
        {R"({"/b": {"path": "/b", "modified": 2.5, "token_count": 2}})",
         "invalid type: floating point `2.5`, expected u64"},
        {R"({"/b": {"path": "/b", "modified": "2", "token_count": 2}})", "invalid type: string \"2\", expected u64"},
        {R"({"/b": {"path": "/b", "modified": 2}})", "missing field `token_count`"},
        {R"({"/b": ["/b", 2]})", "invalid length 2, expected struct CacheEntry with 3 elements"},
        {R"({"/b": ["/b", 2, 3, 4]})", "invalid length 4, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        DataHome home;
        write_bytes(home.file("cache.dat"), stored_cache(c.token_cache));
        auto state = load_state();
        EXPECT_EQ(log.messages("ERROR", T),
                  std::vector<std::string>{std::string("Corrupt/legacy cache found (") + c.description +
                                           "). Starting fresh."});
        // Nothing from the rejected value is kept in memory, not even entries that read correctly.
        EXPECT_EQ((*state->map.lock())->size(), 0u);
        // Rewritten at once without the key; the file's other keys stay.
        EXPECT_EQ(read_bytes(home.file("cache.dat")), "{\n  \"other\": [\n    1,\n    2\n  ]\n}") << c.token_cache;
    }
}

// Accepted entries, whether arrays or objects with extra fields, are written back as three-field
// objects on the next save. The extra 'lines' field is dropped.
TEST(CacheLoad, AcceptedFormsAreWrittenBackAsObjects) {
    LogCapture log;
    DataHome home;
    write_bytes(home.file("cache.dat"), R"({"token_cache": {
        "/arr": ["/arr", 10, 100],
        "/extra": {"token_count": 3, "path": "/extra", "modified": 30, "lines": 9},
        "/alias": {"path": "/real", "modified": 40, "token_count": 4}}})");
    auto state = load_state();
    EXPECT_EQ(log.messages("INFO", T).back(), "Token cache loaded successfully with 3 entries (capacity 1000).");
    EXPECT_EQ(*cs::check_cache("/arr", 10, *state), 100u);
    // Lookups use the member name, so /alias finds the entry whose path field says /real, while
    // /real itself finds nothing.
    EXPECT_EQ(*cs::check_cache("/alias", 40, *state), 4u);  // looked up by member name
    EXPECT_EQ(*cs::check_cache("/real", 40, *state), std::nullopt);
    ASSERT_TRUE(cs::save_cache(*state));
    EXPECT_EQ(json::parse(read_bytes(home.file("cache.dat"))),
              json::parse(R"({"token_cache": {
                  "/alias": {"modified": 40, "path": "/real", "token_count": 4},
                  "/arr": {"modified": 10, "path": "/arr", "token_count": 100},
                  "/extra": {"modified": 30, "path": "/extra", "token_count": 3}}})"));
}

// 1500 stored entries load as exactly 1000, the capacity, and a save writes back only those 1000.
// Which 500 are dropped is not checked here.
TEST(CacheLoad, MoreThanCapacityKeepsCapacity) {
    LogCapture log;
    DataHome home;
    json cache = json::object();
    for (int i = 0; i < 1500; ++i) cache["/f" + std::to_string(i)] = cs::cache_entry_to_json({"/f" + std::to_string(i), 1, 2});
    write_bytes(home.file("cache.dat"), json({{"token_cache", cache}}).dump());
    auto state = load_state();
    EXPECT_EQ(log.messages("INFO", T).back(), "Token cache loaded successfully with 1000 entries (capacity 1000).");
    ASSERT_TRUE(cs::save_cache(*state));
    EXPECT_EQ(json::parse(read_bytes(home.file("cache.dat")))["token_cache"].size(), 1000u);
}

TEST(CacheLookup, HitStaleMissAndTheirLines) {
    LogCapture log;
    DataHome home;
    auto state = load_state();
    log.clear();
    ASSERT_TRUE(cs::update_cache("/w/a.rs", 100, 42, *state));
    EXPECT_EQ(*cs::check_cache("/w/a.rs", 100, *state), 42u);
    EXPECT_EQ(*cs::check_cache("/w/a.rs", 99, *state), std::nullopt);   // earlier: stale
    EXPECT_EQ(*cs::check_cache("/w/a.rs", 101, *state), std::nullopt);  // later: stale
    EXPECT_EQ(*cs::check_cache("/w/./a.rs", 100, *state), std::nullopt);  // another spelling: miss
    EXPECT_EQ(*cs::check_cache("/w/a.rs", 100, *state), 42u);  // the stale entry stayed
    ASSERT_TRUE(cs::update_cache("/w/a.rs", 99, 7, *state));  // time moved backwards: replaced
    EXPECT_EQ(*cs::check_cache("/w/a.rs", 99, *state), 7u);
    EXPECT_EQ((*state->map.lock())->size(), 1u);
    EXPECT_EQ(log.messages("DEBUG", T),
              (std::vector<std::string>{"Updating cache for file: /w/a.rs", "Cache hit for file: /w/a.rs",
                                        "Cache stale for file: /w/a.rs", "Cache stale for file: /w/a.rs",
                                        "Cache miss for file: /w/./a.rs", "Cache hit for file: /w/a.rs",
                                        "Updating cache for file: /w/a.rs", "Cache hit for file: /w/a.rs"}));
}

// Fills the cache to capacity with /f0 to /f999 in that order, so /f0 starts as the least recently
// used. After the lookups of /f0 and /f1 and the following inserts and update, the first six keys
// run newest first and the cache still holds 1000 entries. /f2, /f4 and /f5 are gone, and /f6,
// next in age, survives with its count of 6.
TEST(CacheLookup, EvictionFollowsLookupsAndInserts) {
    DataHome home;
    auto state = load_state();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cs::update_cache("/f" + std::to_string(i), 1, i, *state));
    (void)cs::check_cache("/f0", 1, *state);  // a hit protects /f0
    (void)cs::check_cache("/f1", 2, *state);  // so does a stale lookup
    ASSERT_TRUE(cs::update_cache("/new1", 1, 1, *state));
    ASSERT_TRUE(cs::update_cache("/new2", 1, 1, *state));
    ASSERT_TRUE(cs::update_cache("/f3", 5, 1, *state));  // present: replaced, nothing evicted
    ASSERT_TRUE(cs::update_cache("/new3", 1, 1, *state));
    const auto keys = keys_in_order(*state);
    EXPECT_EQ(keys.size(), 1000u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
              (std::vector<std::string>{"/new3", "/f3", "/new2", "/new1", "/f1", "/f0"}));
    for (const char* gone : {"/f2", "/f4", "/f5"}) EXPECT_EQ(*cs::check_cache(gone, 1, *state), std::nullopt) << gone;
    EXPECT_EQ(*cs::check_cache("/f6", 1, *state), 6u);
}

// clear_cache empties memory, deletes the key from the store and saves, leaving '{}' on disk.
// Besides the three lines under the service's target, it logs one INFO line under the bare
// 'forklume_lib' target.
TEST(CacheClear, WithTheStoredKeyThenTheNextSave) {
    LogCapture log;
    DataHome home;
    auto state = load_state();
    ASSERT_TRUE(cs::update_cache("/a", 1, 2, *state));
    ASSERT_TRUE(cs::save_cache(*state));
    log.clear();
    ASSERT_TRUE(cs::clear_cache(*state));
    EXPECT_EQ(log.messages("INFO", "forklume_lib").size(), 1u);
    EXPECT_EQ(log.messages("INFO", T),
              (std::vector<std::string>{"Clearing token cache...", "In-memory cache cleared.",
                                        "Persisted cache key 'token_cache' cleared."}));
    EXPECT_EQ(*cs::check_cache("/a", 1, *state), std::nullopt);
    EXPECT_EQ(read_bytes(home.file("cache.dat")), "{}");
    // A second clear finds no key and writes nothing.
    fs::remove(home.file("cache.dat"));
    log.clear();
    ASSERT_TRUE(cs::clear_cache_internal(*state));
    EXPECT_EQ(log.messages("INFO", T).back(), "No persisted cache key 'token_cache' found to clear.");
    EXPECT_FALSE(fs::exists(home.file("cache.dat")));
    ASSERT_TRUE(cs::save_cache(*state));
    EXPECT_EQ(read_bytes(home.file("cache.dat")), "{\n  \"token_cache\": {}\n}");
}

// Clearing removes only the token_cache key. The rewritten file keeps 'other', pretty-printed.
TEST(CacheClear, KeepsTheFilesOtherKeys) {
    DataHome home;
    write_bytes(home.file("cache.dat"), stored_cache(R"({"/a": ["/a", 1, 2]})"));
    auto state = load_state();
    ASSERT_TRUE(cs::clear_cache_internal(*state));
    EXPECT_EQ(read_bytes(home.file("cache.dat")), "{\n  \"other\": [\n    1,\n    2\n  ]\n}");
}

// A regular file where the app folder belongs makes every save fail with error 20, NotADirectory.
// The text below is the exact I/O error the service reports.
TEST(CacheSave, UnwritableDataFolder) {
    LogCapture log;
    DataHome home;
    write_bytes(home.app_dir(), "a file where the folder belongs");
    auto state = load_state();
    ASSERT_TRUE(cs::update_cache("/a", 1, 2, *state));
    const std::string io = "Io(Os { code: 20, kind: NotADirectory, message: \"Not a directory\" })";
    EXPECT_EQ(cs::save_cache(*state).error(), "Failed to save cache store: " + io);
    // The value stays in the store object: the clear finds the key and reports the failed save.
    EXPECT_TRUE(cs::clear_cache_internal(*state));
    EXPECT_EQ(log.messages("ERROR", T), std::vector<std::string>{"Failed to save store after deleting cache key: " + io});
    EXPECT_EQ(read_bytes(home.app_dir()), "a file where the folder belongs");
}

// Runs only as root, in a child process that loses the data folder. Each failed check returns its
// own exit code from 2 to 7, so the parent's EXPECT_EQ shows which step broke.
TEST(CacheStore, DataFolderCannotBeDetermined) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
    const int rc = test_support::in_child([] {
        if (!test_support::lose_the_data_folder()) return 2;
        LogCapture log;
        auto state = load_state();
        if (log.messages("ERROR", T) !=
            std::vector<std::string>{"Failed to access store file (cache.dat): unknown path. Creating new cache."})
            return 3;
        // Without a store path, the in-memory cache still works. Only saving fails, and clearing
        // still empties memory while logging the store failure.
        if (!cs::update_cache("/a", 1, 2, *state) || *cs::check_cache("/a", 1, *state) != 2u) return 4;  // works
        if (cs::save_cache(*state).error() != "Failed to get store handle for saving: unknown path") return 5;
        log.clear();
        if (!cs::clear_cache_internal(*state)) return 6;
        if (log.messages("ERROR", T) !=
            std::vector<std::string>{"Failed to access store file (cache.dat) for clearing: unknown path. "
                                     "In-memory cache was still cleared."})
            return 7;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// update_cache changes only the in-memory map. The exit save writes the store as it stood after
// the last save_cache, so /later never reaches the file.
TEST(CacheSave, EntriesAfterTheLastSaveMissTheExitSave) {
    DataHome home;
    auto state = load_state();
    ASSERT_TRUE(cs::update_cache("/saved", 1, 1, *state));
    ASSERT_TRUE(cs::save_cache(*state));
    ASSERT_TRUE(cs::update_cache("/later", 1, 1, *state));
    kv::save_all_at_exit();
    const auto stored = json::parse(read_bytes(home.file("cache.dat")))["token_cache"];
    EXPECT_TRUE(stored.contains("/saved"));
    EXPECT_FALSE(stored.contains("/later"));
}

// A throw while the map lock is held leaves that lock unusable for the rest of the state's life.
// Every later call fails with its own lock error, repeated lookups keep failing, and no file is
// written.
TEST(CacheLock, UnusableForGoodAfterAFailureWhileHeld) {
    DataHome home;
    auto state = load_state();
    try {
        auto map = state->map.lock();
        (*map)->put("/half", {"/half", 1, 1});
        throw std::runtime_error("failed while holding the cache lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(cs::check_cache("/half", 1, *state).error(), "Failed to lock cache mutex");
    EXPECT_EQ(cs::update_cache("/b", 1, 1, *state).error(), "Failed to lock cache mutex");
    EXPECT_EQ(cs::save_cache(*state).error(), "Failed to lock cache mutex for saving");
    EXPECT_EQ(cs::clear_cache_internal(*state).error(), "Failed to lock cache mutex for clearing");
    EXPECT_EQ(cs::clear_cache(*state).error(), "Failed to lock cache mutex for clearing");
    EXPECT_EQ(cs::check_cache("/half", 1, *state).error(), "Failed to lock cache mutex");
    EXPECT_FALSE(fs::exists(home.file("cache.dat")));
    // A state from a new load has its own lock and works normally.
    auto fresh = load_state();  // loading takes no lock
    EXPECT_TRUE(cs::update_cache("/b", 1, 1, *fresh));
}

// Lookups and updates from many threads while saves run: every thread's last update is in
// memory and in the last save, and a reader of the file never sees a partial file.
TEST(CacheConcurrency, NoLostUpdateAndNoTornFile) {
    DataHome home;
    auto state = load_state();
    // Saves once before the reader starts, so cache.dat already exists. Otherwise the reader's
    // first parses would count as torn.
    ASSERT_TRUE(cs::save_cache(*state));
    // 8 threads each own 100 paths. The final file must hold 800 entries, each with modified and
    // token_count 50 after 50 rounds.
    constexpr int THREADS = 8, KEYS = 100, ROUNDS = 50;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, save_errors{0}, saves{0};
    std::thread saver([&] {
        while (!done) {
            // Saves run back to back until done is set, each taking the map lock alongside the
            // workers.
            if (!cs::save_cache(*state)) ++save_errors;
            ++saves;
        }
    });
    std::thread reader([&] {
        while (!done) {
            // Parsing with exceptions off yields a discarded value for a partial or empty file.
            // That, or a missing token_cache key, counts as torn.
            const auto v = json::parse(read_bytes(home.file("cache.dat")), nullptr, false);
            if (v.is_discarded() || !v.contains("token_cache")) ++torn;
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 1; r <= ROUNDS; ++r) {
                for (int k = 0; k < KEYS; ++k) {
                    const std::string path = "/t" + std::to_string(t) + "/k" + std::to_string(k);
                    // Round r looks up time r-1, the value this thread wrote the round before. In
                    // round 1 the path has no entry, so any successful result passes. From round 2
                    // on, the count must be exactly r-1, which fails if a concurrent save or
                    // update lost a write.
                    const auto hit = cs::check_cache(path, r - 1, *state);
                    if (!hit || (r > 1 && *hit != std::optional<std::uint64_t>(r - 1))) ++wrong;
                    if (!cs::update_cache(path, r, r, *state)) ++wrong;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    while (saves < 3) std::this_thread::yield();
    done = true;
    saver.join();
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(save_errors.load(), 0);
    // A last save after the saver has stopped makes the file reflect every thread's final update.
    ASSERT_TRUE(cs::save_cache(*state));
    const auto stored = json::parse(read_bytes(home.file("cache.dat")))["token_cache"];
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(THREADS * KEYS));
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        EXPECT_EQ(it.value()["modified"], ROUNDS) << it.key();
        EXPECT_EQ(it.value()["token_count"], ROUNDS) << it.key();
    }
}
