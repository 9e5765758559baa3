// cache_service: the token cache (path -> CacheEntry, least recently used first out,
// at most 1000 entries), kept in the store file "cache.dat" under "token_cache".
#pragma once

#include "lib/app.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace forklume_lib::services::cache_service {

struct CacheEntry {
    std::string path;
    std::uint64_t modified = 0;  // whole seconds since the Unix epoch
    std::uint64_t token_count = 0;
};

struct CacheState;  // a lock around the least-recently-used map; defined with the cache

std::expected<std::uint64_t, std::string> get_current_modified_secs(const std::string& path);
std::expected<std::optional<std::uint64_t>, std::string> check_cache(const std::string& path, std::uint64_t secs,
                                                                     CacheState& state);
std::expected<void, std::string> update_cache(std::string path, std::uint64_t secs, std::uint64_t count,
                                              CacheState& state);
std::expected<void, std::string> save_cache(const AppHandle& app, CacheState& state);
std::expected<void, std::string> clear_cache_internal(const AppHandle& app, CacheState& state);
// Body of the command clear_cache.
std::expected<void, std::string> clear_cache(const AppHandle& app, CacheState& state);

}  // namespace forklume_lib::services::cache_service
