#include "asset_gen.hpp"

#include "config/asset_hash.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace forklume_lib::tools::asset_gen {

namespace fs = std::filesystem;
using config::asset_bucket;
using config::asset_slot;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        bool match = true;
        for (std::size_t j = 0; j < needle.size() && match; ++j) match = lower(hay[i + j]) == needle[j];
        if (match) return i;
    }
    return std::string_view::npos;
}

bool ends_tag_name(char c) { return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A C++ string literal of arbitrary bytes, split over lines.
void write_literal(std::ostream& out, std::string_view bytes) {
    out << '"';
    std::size_t column = 0;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (column >= 100) {
            out << "\"\n\"";
            column = 0;
        }
        if (c == '"' || c == '\\' || c == '?') {
            out << '\\' << ch;
            column += 2;
        } else if (c >= 0x20 && c < 0x7f) {
            out << ch;
            column += 1;
        } else {
            // Always three octal digits, so a following digit never extends the escape.
            const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                   static_cast<char>('0' + (c & 7))};
            out.write(digits, 4);
            column += 4;
        }
    }
    out << '"';
}

void write_view(std::ostream& out, std::string_view text) {
    out << "std::string_view{";
    write_literal(out, text);
    out << ", " << text.size() << "}";
}

}  // namespace

std::string brotli_compress(std::string_view content) {
    std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 64, '\0');
    std::size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                               reinterpret_cast<const std::uint8_t*>(content.data()), &out_size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return {};
    }
    out.resize(out_size);
    return out;
}

std::string csp_hash(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(text.data(), text.size(), digest, &digest_size, EVP_sha256(), nullptr);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_size));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::expected<std::vector<std::string_view>, std::string> script_texts(std::string_view html) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while ((pos = find_ci(html, "<script", pos)) != std::string_view::npos) {
        const std::size_t after_name = pos + 7;
        if (after_name >= html.size() || !ends_tag_name(html[after_name])) {
            pos = after_name;
            continue;
        }
        std::size_t i = after_name;
        char quote = 0;
        for (; i < html.size(); ++i) {
            const char c = html[i];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (i >= html.size()) return std::unexpected("unterminated <script> start tag");
        const std::size_t text_start = i + 1;
        const std::size_t end = find_ci(html, "</script", text_start);
        if (end == std::string_view::npos) return std::unexpected("unterminated <script> element");
        out.push_back(html.substr(text_start, end - text_start));
        pos = end + 8;
    }
    return out;
}

std::string mime_type_of(const fs::path& path) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},       {".htm", "text/html"},      {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},       {".json", "application/json"},
        {".map", "application/json"}, {".webmanifest", "application/manifest+json"},
        {".png", "image/png"},        {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},        {".webp", "image/webp"},    {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},     {".woff", "font/woff"},     {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},         {".otf", "font/otf"},       {".wasm", "application/wasm"},
        {".txt", "text/plain"},       {".xml", "application/xml"},
    };
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), lower);
    for (const auto& [suffix, type] : kTypes) {
        if (ext == suffix) return std::string(type);
    }
    return "application/octet-stream";
}

std::expected<Folder, std::string> read_folder(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return std::unexpected("not a folder: " + root.string());
    Folder folder;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        File file;
        file.path = "/" + fs::relative(it->path(), root).generic_string();
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) return std::unexpected("cannot read " + it->path().string());
        file.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        file.mime_type = mime_type_of(it->path());
        folder.files.push_back(std::move(file));
    }
    if (ec) return std::unexpected("cannot list " + root.string() + ": " + ec.message());
    std::sort(folder.files.begin(), folder.files.end(), [](const File& a, const File& b) { return a.path < b.path; });
    for (File& file : folder.files) {
        file.compressed = brotli_compress(file.content);
        if (file.compressed.empty()) return std::unexpected("cannot compress " + file.path);
        if (file.mime_type == "text/javascript") folder.script_hashes.push_back(csp_hash(file.content));
        if (file.mime_type == "text/html") {
            auto texts = script_texts(file.content);
            if (!texts) return std::unexpected(file.path + ": " + texts.error());
            for (const std::string_view text : *texts) file.page_hashes.push_back(csp_hash(text));
        }
    }
    return folder;
}

// Hash and displace: buckets are placed largest first, each with the first seed that sends all
// of its keys to distinct free slots.
std::expected<PerfectHash, std::string> build_perfect_hash(const std::vector<std::string>& keys) {
    const auto n = static_cast<std::uint32_t>(keys.size());
    PerfectHash out;
    if (n == 0) return out;
    const std::uint32_t bucket_count = std::max<std::uint32_t>(1, (n + 1) / 2);
    std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
    for (std::uint32_t i = 0; i < n; ++i) buckets[asset_bucket(keys[i], bucket_count)].push_back(i);
    std::vector<std::uint32_t> order(bucket_count);
    for (std::uint32_t b = 0; b < bucket_count; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });
    out.displacements.assign(bucket_count, 0);
    out.slot_of.assign(n, 0);
    std::vector<bool> taken(n, false);
    std::vector<std::uint32_t> slots;
    for (const std::uint32_t b : order) {
        if (buckets[b].empty()) continue;
        bool placed = false;
        for (std::uint32_t seed = 1; seed < 10'000'000 && !placed; ++seed) {
            slots.clear();
            for (const std::uint32_t i : buckets[b]) {
                const std::uint32_t s = asset_slot(keys[i], seed, n);
                if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) break;
                slots.push_back(s);
            }
            if (slots.size() != buckets[b].size()) continue;
            for (std::size_t k = 0; k < slots.size(); ++k) {
                taken[slots[k]] = true;
                out.slot_of[buckets[b][k]] = slots[k];
            }
            out.displacements[b] = seed;
            placed = true;
        }
        if (!placed) return std::unexpected("no perfect hash found (duplicate keys?)");
    }
    return out;
}

std::string table_source(const Folder& folder, const PerfectHash& hash) {
    const std::vector<File>& files = folder.files;
    std::ostringstream out;
    out << "// Generated by fk_asset_table_gen from the built web folder. Do not edit.\n"
           "#include \"config/asset_table.hpp\"\n\n"
           "namespace forklume_lib::config::detail {\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "// " << files[i].path << ": " << files[i].content.size() << " bytes, " << files[i].compressed.size()
            << " compressed\n"
            << "constexpr std::string_view kData" << i << " = ";
        write_view(out, files[i].compressed);
        out << ";\n";
        if (!files[i].page_hashes.empty()) {
            out << "constexpr std::string_view kPageHashes" << i << "[] = {";
            for (const std::string& h : files[i].page_hashes) {
                write_view(out, h);
                out << ", ";
            }
            out << "};\n";
        }
        out << "\n";
    }
    std::vector<std::size_t> by_slot(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) by_slot[hash.slot_of[i]] = i;
    out << "constexpr AssetEntry kSlots[] = {\n";
    for (const std::size_t i : by_slot) {
        out << "    {";
        write_view(out, files[i].path);
        out << ", kData" << i << ", " << files[i].content.size() << ", ";
        write_view(out, files[i].mime_type);
        if (files[i].page_hashes.empty()) {
            out << ", {}";
        } else {
            out << ", kPageHashes" << i;
        }
        out << "},\n";
    }
    if (files.empty()) out << "    {},\n";
    out << "};\n\nconstexpr std::uint32_t kDisplacements[] = {";
    for (const std::uint32_t d : hash.displacements) out << d << "u, ";
    if (hash.displacements.empty()) out << "0u";
    out << "};\n\nconstexpr std::string_view kScriptHashes[] = {";
    for (const std::string& h : folder.script_hashes) {
        write_view(out, h);
        out << ", ";
    }
    if (folder.script_hashes.empty()) out << "std::string_view{}";
    out << "};\n\n}  // namespace\n\n"
           "const AssetTableData& builtin_asset_table_data() {\n"
           "    static constexpr AssetTableData kTable{\n"
        << "        std::span<const AssetEntry>(kSlots, " << files.size() << "),\n"
        << "        std::span<const std::uint32_t>(kDisplacements, " << hash.displacements.size() << "),\n"
        << "        std::span<const std::string_view>(kScriptHashes, " << folder.script_hashes.size() << ")};\n"
        << "    return kTable;\n}\n\n}  // namespace forklume_lib::config::detail\n";
    return out.str();
}

}  // namespace forklume_lib::tools::asset_gen
