// cache_service: the token cache (path -> CacheEntry, least recently used first out,
// at most 1000 entries), kept in the store file "cache.dat" under "token_cache".
#pragma once

#include "platform/lru/lru.hpp"
#include "platform/util/poisoning_mutex.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace forklume_lib::services::cache_service {

struct CacheEntry {
    std::string path;
    std::uint64_t modified = 0;  // whole seconds since the Unix epoch
    std::uint64_t token_count = 0;
};

// The stored form: an object with the keys modified, path, token_count (in that order).
nlohmann::json cache_entry_to_json(const CacheEntry& entry);
// Reads an object with "path" (string), "modified" and "token_count" (whole numbers
// 0..2^64-1), other keys ignored, or an array of those three in that order; the error
// describes the first misfit ("missing field `token_count`", "invalid length 2, expected
// struct CacheEntry with 3 elements", ...).
std::expected<CacheEntry, std::string> cache_entry_from_json(const nlohmann::json& value);
// Reads the stored cache value: an object from key to entry, all or nothing.
std::expected<std::vector<std::pair<std::string, CacheEntry>>, std::string> token_cache_from_json(
    const nlohmann::json& value);

inline constexpr std::size_t CACHE_CAPACITY = 1000;

// Path text (exactly as the caller gives it) -> entry, at most CACHE_CAPACITY entries.
using CacheMap = platform::lru::LruMap<CacheEntry>;

// The token cache as shared state: one lock around the map. The lock is held only for
// in-memory work; once an operation leaves it by an exception, every later operation
// answers its lock-failure text.
struct CacheState {
    explicit CacheState(CacheMap m) : map(std::move(m)) {}
    platform::util::PoisoningMutex<CacheMap> map;
};

// Reads "token_cache" from "cache.dat" into a new map of capacity CACHE_CAPACITY.
// Never fails: a missing, unreadable or corrupt stored cache gives an empty map (a corrupt
// one is also deleted from the store file). Takes no lock; called once at start-up.
CacheMap load_cache();

std::expected<std::uint64_t, std::string> get_current_modified_secs(const std::string& path);
std::expected<std::optional<std::uint64_t>, std::string> check_cache(const std::string& path, std::uint64_t secs,
                                                                     CacheState& state);
std::expected<void, std::string> update_cache(std::string path, std::uint64_t secs, std::uint64_t count,
                                              CacheState& state);
std::expected<void, std::string> save_cache(CacheState& state);
std::expected<void, std::string> clear_cache_internal(CacheState& state);
// Body of the command clear_cache.
std::expected<void, std::string> clear_cache(CacheState& state);

}  // namespace forklume_lib::services::cache_service
