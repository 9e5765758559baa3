// The building blocks of the embedded asset table generator: reading the built web folder (brotli
// streams, MIME types, CSP script hashes), the minimal perfect-hash map over its paths, and
// the C++ source that holds the table. fk_asset_table_gen drives them at build time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace forklume_lib::tools::asset_gen {

struct File {
    std::string path;  // "/" + path from the folder's root, with "/" separators
    std::string content;
    std::string compressed;  // plain brotli stream of content
    std::string mime_type;
    std::vector<std::string> page_hashes;  // HTML pages: one CSP hash source per script element
};

struct Folder {
    std::vector<File> files;                // sorted by path
    std::vector<std::string> script_hashes; // one per script file, in path order
};

// Every regular file under root, compressed and hashed.
std::expected<Folder, std::string> read_folder(const std::filesystem::path& root);

std::string brotli_compress(std::string_view content);
// "'sha256-" + the 44 base64 characters of the SHA-256 digest of text + "'".
std::string csp_hash(std::string_view text);
// The text of every <script> element of an HTML document, in document order; the tag name is
// matched without regard to case and quoted attribute values may hold ">".
std::expected<std::vector<std::string_view>, std::string> script_texts(std::string_view html);
std::string mime_type_of(const std::filesystem::path& path);

// A minimal perfect hash over keys (config/asset_hash.hpp): the seed of each bucket, and the
// slot of each key (a permutation of 0..n-1).
struct PerfectHash {
    std::vector<std::uint32_t> displacements;
    std::vector<std::uint32_t> slot_of;
};
std::expected<PerfectHash, std::string> build_perfect_hash(const std::vector<std::string>& keys);

// The C++ source defining forklume_lib::config::detail::builtin_asset_table_data().
std::string table_source(const Folder& folder, const PerfectHash& hash);

}  // namespace forklume_lib::tools::asset_gen
