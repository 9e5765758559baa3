/*
 * Serves the files compiled into the executable from a read-only table. find hashes a path twice
 * through the shared hash functions: once to pick its bucket's displacement seed, then with that
 * seed to pick a slot, and it accepts the slot only when it holds the same path. get builds on
 * find and decompresses the stored stream into a fresh buffer on each call. script_hashes also
 * uses find, adding a page's own hash sources after the table-wide list.
 */
#include "config/asset_table.hpp"

#include "config/asset_hash.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace forklume_lib::config {

EmbeddedAssetTable::EmbeddedAssetTable() : data_(detail::builtin_asset_table_data()) {}

const AssetEntry* EmbeddedAssetTable::find(std::string_view path) const {
    const auto slot_count = static_cast<std::uint32_t>(data_.slots.size());
    const auto bucket_count = static_cast<std::uint32_t>(data_.displacements.size());
    // Both counts are divisors below, so an empty table answers null here rather than taking a
    // modulo by zero.
    if (slot_count == 0 || bucket_count == 0) return nullptr;
    const std::uint32_t displacement = data_.displacements[asset_bucket(path, bucket_count)];
    const AssetEntry& entry = data_.slots[asset_slot(path, displacement, slot_count)];
    // A perfect hash sends every key to some slot, so an unknown path lands on another key's
    // entry; this compare is what rejects it.
    return entry.path == path ? &entry : nullptr;
}

std::optional<Asset> EmbeddedAssetTable::get(std::string_view path) const {
    const AssetEntry* entry = find(path);
    if (entry == nullptr) return std::nullopt;
    auto bytes = brotli_decompress(entry->compressed, entry->size);
    if (!bytes) return std::nullopt;
    return Asset{std::move(*bytes), entry->mime_type};
}

std::vector<std::pair<std::string_view, std::string_view>> EmbeddedAssetTable::entries() const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    out.reserve(data_.slots.size());
    for (const AssetEntry& entry : data_.slots) out.emplace_back(entry.path, entry.compressed);
    return out;
}

std::vector<std::string> EmbeddedAssetTable::script_hashes(std::string_view path) const {
    std::vector<std::string> out;
    const auto add = [&out](std::string_view source) {
        // A linear search keeps first-seen order and drops repeats: a table list [a, b] and a page
        // list [b, c] give [a, b, c].
        if (std::find(out.begin(), out.end(), source) == out.end()) out.emplace_back(source);
    };
    for (const std::string_view source : data_.script_hashes) add(source);
    if (const AssetEntry* entry = find(path)) {
        for (const std::string_view source : entry->page_script_hashes) add(source);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::string_view stream, std::size_t expected_size) {
    // One extra byte of room: a stream that would produce more than expected_size shows up
    // as output past the end instead of being cut silently.
    std::vector<std::uint8_t> out(expected_size + 1);
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::size_t available_in = stream.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
    std::size_t available_out = out.size();
    std::uint8_t* next_out = out.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    BrotliDecoderDestroyInstance(state);
    const std::size_t produced = out.size() - available_out;
    // Leftover input means bytes after the end of the stream. When output would overrun, the one
    // extra byte either receives it (produced becomes expected_size + 1) or the decoder stops
    // without success; both are rejected.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || produced != expected_size) {
        return std::nullopt;
    }
    out.resize(produced);
    return out;
}

}  // namespace forklume_lib::config
