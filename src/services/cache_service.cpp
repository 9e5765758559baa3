/*
 * Keeps a least-recently-used map from path text to a file's modification second and token count,
 * and persists it as one JSON object under a single key of a key-value store file. load_cache
 * fills the map at start-up without taking the lock. check_cache and update_cache read and write
 * it under the shared lock. save_cache snapshots the map under the lock and then writes the store
 * outside it. Clearing empties memory first and the stored key second, so a store failure still
 * leaves the in-memory map empty.
 */
#include "services/cache_service.hpp"

#include "platform/json/json.hpp"
#include "platform/kvstore/kvstore.hpp"
#include "platform/log/log.hpp"
#include "platform/util/text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace forklume_lib::services::cache_service {

namespace {

namespace fj = platform::json;
namespace kv = platform::kvstore;
namespace log = platform::log;

constexpr std::string_view TARGET = "forklume_lib::services::cache_service";
constexpr const char* STORE_FILE = "cache.dat";
constexpr const char* CACHE_KEY = "token_cache";


}  // namespace

nlohmann::json cache_entry_to_json(const CacheEntry& entry) {
    nlohmann::json j = nlohmann::json::object();  // keys sorted: modified, path, token_count
    j["path"] = entry.path;
    j["modified"] = entry.modified;
    j["token_count"] = entry.token_count;
    return j;
}

std::expected<CacheEntry, std::string> cache_entry_from_json(const nlohmann::json& value) {
    CacheEntry entry;
    // read_record fills the fields of entry through take_into; on any misfit the partly filled
    // entry is dropped and only the error text goes back.
    auto read = fj::read_record(value, "CacheEntry",
                                {{"path", fj::take_into(entry.path, fj::read_string)},
                                 {"modified", fj::take_into(entry.modified, fj::read_u64)},
                                 {"token_count", fj::take_into(entry.token_count, fj::read_u64)}});
    if (!read) return std::unexpected(read.error());
    return entry;
}

std::expected<std::vector<std::pair<std::string, CacheEntry>>, std::string> token_cache_from_json(
    const nlohmann::json& value) {
    // An array, null or scalar is rejected before any entry is read.
    if (!value.is_object()) return std::unexpected(fj::invalid_type(value, "a map"));
    std::vector<std::pair<std::string, CacheEntry>> entries;
    entries.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto entry = cache_entry_from_json(it.value());
        // All or nothing: one bad entry fails the whole read, so load_cache then discards every
        // stored entry, the good ones included.
        if (!entry) return std::unexpected(entry.error());
        entries.emplace_back(it.key(), std::move(*entry));
    }
    return entries;
}

std::expected<std::uint64_t, std::string> get_current_modified_secs(const std::string& path) {
    // stat reads the C string only up to its first NUL, so "a\0b" would quietly stat "a"; such a
    // path is refused instead.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(std::string("Failed to get metadata: file name contained an unexpected NUL byte"));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected("Failed to get metadata: " + platform::util::os_error_text(errno));
    // A time before the epoch has negative seconds, which would wrap to a huge unsigned value, so
    // it is an error instead.
    if (st.st_mtim.tv_sec < 0)
        return std::unexpected(std::string("System time error: second time provided was later than self"));
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

CacheMap load_cache() {
    log::info(TARGET, "Attempting to load token cache...");
    // The map is made before any early return, so every fallback below hands back an empty map
    // with the same capacity.
    CacheMap map(CACHE_CAPACITY);
    auto store = kv::open_store(STORE_FILE);
    if (!store) {
        log::error(TARGET, "Failed to access store file ({}): {}. Creating new cache.", STORE_FILE,
                   store.error().plain());
        return map;
    }
    const auto value = (*store)->get(CACHE_KEY);
    if (!value) {
        log::info(TARGET, "No '{}' key found in store. Creating new cache.", CACHE_KEY);
        return map;
    }
    auto entries = token_cache_from_json(*value);
    if (!entries) {
        // The bad value is removed so the next start does not meet it again; the in-memory map
        // stays empty.
        log::error(TARGET, "Corrupt/legacy cache found ({}). Starting fresh.", entries.error());
        (*store)->remove(CACHE_KEY);
        (void)(*store)->save();  // a failure here is retried by the next save
        return map;
    }
    // Entries go in the stored object's key order, not the order they were last used in before the
    // save.
    for (auto& [key, entry] : *entries) map.put(std::move(key), std::move(entry));
    log::info(TARGET, "Token cache loaded successfully with {} entries (capacity {}).", map.size(), map.capacity());
    return map;
}

std::expected<void, std::string> save_cache(CacheState& state) {
    log::info(TARGET, "Saving token cache...");
    auto store = kv::open_store(STORE_FILE);
    if (!store) return std::unexpected("Failed to get store handle for saving: " + store.error().plain());

    std::vector<std::pair<std::string, CacheEntry>> copy;
    {
        auto map = state.map.lock();
        if (!map) return std::unexpected(std::string("Failed to lock cache mutex for saving"));
        copy.reserve((*map)->size());
        (*map)->for_each([&](const std::string& key, const CacheEntry& entry) { copy.emplace_back(key, entry); });
    }

    nlohmann::json value = nlohmann::json::object();
    for (const auto& [key, entry] : copy) value[key] = cache_entry_to_json(entry);
    (*store)->set(CACHE_KEY, std::move(value));
    // Each save replaces the whole stored value with the current map, so entries evicted in memory
    // disappear from the file too.
    if (auto saved = (*store)->save(); !saved)
        return std::unexpected("Failed to save cache store: " + saved.error().diagnostic());
    log::debug(TARGET, "Token cache saved successfully.");
    return {};
}

std::expected<std::optional<std::uint64_t>, std::string> check_cache(const std::string& path, std::uint64_t secs,
                                                                     CacheState& state) {
    // The outcome is decided under the lock and logged after it, keeping log output out of the
    // locked region.
    enum class Outcome { Hit, Stale, Miss } outcome;
    std::uint64_t count = 0;
    {
        auto map = state.map.lock();
        if (!map) return std::unexpected(std::string("Failed to lock cache mutex"));
        const CacheEntry* entry = (*map)->get(path);
        if (!entry) {
            outcome = Outcome::Miss;
        } else if (entry->modified == secs) {
            outcome = Outcome::Hit;
            count = entry->token_count;
        } else {
            outcome = Outcome::Stale;
        }
    }
    switch (outcome) {
        case Outcome::Hit: log::debug(TARGET, "Cache hit for file: {}", path); return count;
        case Outcome::Stale: log::debug(TARGET, "Cache stale for file: {}", path); break;
        case Outcome::Miss: log::debug(TARGET, "Cache miss for file: {}", path); break;
    }
    // Stale and miss both answer nullopt, so a caller cannot tell them apart; only the debug log
    // does.
    return std::nullopt;
}

std::expected<void, std::string> update_cache(std::string path, std::uint64_t secs, std::uint64_t count,
                                              CacheState& state) {
    CacheEntry entry{path, secs, count};  // copied before the lock is taken
    auto map = state.map.lock();
    if (!map) return std::unexpected(std::string("Failed to lock cache mutex"));
    // path is still intact here; it is moved into the map on the next line.
    log::debug(TARGET, "Updating cache for file: {}", path);
    (*map)->put(std::move(path), std::move(entry));
    return {};
}

std::expected<void, std::string> clear_cache_internal(CacheState& state) {
    log::info(TARGET, "Clearing token cache...");
    {
        auto map = state.map.lock();
        if (!map) return std::unexpected(std::string("Failed to lock cache mutex for clearing"));
        (*map)->clear();
    }
    log::info(TARGET, "In-memory cache cleared.");

    // From here on every outcome returns success; store failures are only logged, since memory is
    // already cleared.
    auto store = kv::open_store(STORE_FILE);
    if (!store) {
        log::error(TARGET, "Failed to access store file ({}) for clearing: {}. In-memory cache was still cleared.",
                   STORE_FILE, store.error().plain());
        return {};
    }
    // remove reports whether the key was there; when it was not, nothing changed and no save is
    // made.
    if (!(*store)->remove(CACHE_KEY)) {
        log::info(TARGET, "No persisted cache key '{}' found to clear.", CACHE_KEY);
        return {};
    }
    if (auto saved = (*store)->save(); saved)
        log::info(TARGET, "Persisted cache key '{}' cleared.", CACHE_KEY);
    else
        log::error(TARGET, "Failed to save store after deleting cache key: {}", saved.error().diagnostic());
    return {};
}

std::expected<void, std::string> clear_cache(CacheState& state) {
    // Differs from clear_cache_internal only by this extra log line under a different target.
    log::info("forklume_lib", "Clearing token cache through the clear_cache command");
    return clear_cache_internal(state);
}

}  // namespace forklume_lib::services::cache_service
