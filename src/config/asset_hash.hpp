// The seeded string hash behind the embedded asset table's perfect-hash map. The table
// generator (tools/asset_table) and the run-time lookup both use this one definition, so a
// table built by one is read correctly by the other.
#pragma once

#include <cstdint>
#include <string_view>

namespace forklume_lib::config {

// FNV-1a over the key, started from a seed-dependent basis and finished with the
// MurmurHash3 avalanche step, so different seeds give independent-looking hashes.
constexpr std::uint32_t asset_key_hash(std::string_view key, std::uint32_t seed) {
    std::uint32_t h = 2166136261u ^ (seed * 0x9E3779B9u);
    for (const char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

// Slot of a key: its bucket (hash with seed 0) picks a displacement seed, and the hash of the
// key with that seed picks the slot. For a key of the table the slot holds that key; for any
// other key the slot holds some other key (or the table is empty).
constexpr std::uint32_t asset_bucket(std::string_view key, std::uint32_t bucket_count) {
    return asset_key_hash(key, 0) % bucket_count;
}
constexpr std::uint32_t asset_slot(std::string_view key, std::uint32_t displacement, std::uint32_t slot_count) {
    return asset_key_hash(key, displacement) % slot_count;
}

}  // namespace forklume_lib::config
