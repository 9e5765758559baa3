// The built web folder (web/dist), compiled into the executable: every file kept as a plain
// brotli stream under its path with a leading "/", in a perfect-hash map fixed at build time,
// with the CSP script hashes of the folder's scripts and of each HTML page's script elements.
// Nothing decompressed is kept: every lookup decompresses the stored stream anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace forklume_lib::config {

// One stored file. All views point into data that lives as long as the table's data.
struct AssetEntry {
    std::string_view path;        // "/index.html", "/assets/index-XXXX.js", ...
    std::string_view compressed;  // a plain brotli stream (RFC 7932), no framing
    std::size_t size = 0;         // length of the file once decompressed
    std::string_view mime_type;   // "text/html", "text/javascript", "text/css", ...
    // For an HTML page: one CSP hash source per script element of the page, in document order.
    std::span<const std::string_view> page_script_hashes;
};

// The raw table as the generator writes it (and as tests build variants of it).
struct AssetTableData {
    std::span<const AssetEntry> slots;               // slot i holds the key whose asset_slot is i
    std::span<const std::uint32_t> displacements;    // one seed per bucket
    std::span<const std::string_view> script_hashes; // for every page: one per script file of the folder
};

// A file as served: freshly decompressed bytes and the MIME type.
struct Asset {
    std::vector<std::uint8_t> bytes;
    std::string_view mime_type;
};

class EmbeddedAssetTable {
public:
    // The table compiled into this executable.
    EmbeddedAssetTable();
    explicit EmbeddedAssetTable(const AssetTableData& data) : data_(data) {}

    // The stored entry of a path ("/index.html"), or null when the table does not hold it.
    const AssetEntry* find(std::string_view path) const;

    // The file at path, decompressed into a new buffer; nothing when the path is not in the
    // table or its stored stream fails to decompress to exactly the recorded size.
    std::optional<Asset> get(std::string_view path) const;

    // Every entry, as (path, compressed bytes), in slot order.
    std::vector<std::pair<std::string_view, std::string_view>> entries() const;
    std::size_t size() const { return data_.slots.size(); }

    // The CSP hash sources ("'sha256-...'") to add to script-src when serving path: the list for
    // every page, then, when path is an HTML page of the table, that page's own list.
    // Each source appears once.
    std::vector<std::string> script_hashes(std::string_view path) const;

    const AssetTableData& data() const { return data_; }

private:
    AssetTableData data_;
};

// Decompresses a plain brotli stream that must yield exactly expected_size bytes; nothing
// when the stream is damaged, truncated, or yields a different length.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::string_view stream, std::size_t expected_size);

namespace detail {
// Defined in the generated table source.
const AssetTableData& builtin_asset_table_data();
}  // namespace detail

}  // namespace forklume_lib::config
