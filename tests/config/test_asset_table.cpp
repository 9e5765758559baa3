/*
 * Checks the embedded asset table against the built web folder and exercises the generator that
 * produces it. dist_files reads the folder directly and sha256_source hashes without the
 * generator, so both serve as independent references. Tests compare served bytes, types and
 * listings with the folder, rebuild tables from altered AssetTableData to probe damaged streams
 * and perfect-hash lookups, and match the page's script-src list against hashes computed here.
 */
#include "asset_gen.hpp"
#include "config/asset_hash.hpp"
#include "config/packaged_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace forklume_lib::config;
namespace gen = forklume_lib::tools::asset_gen;
namespace fs = std::filesystem;

namespace {

const fs::path kDist = fs::path(FORKLUME_SOURCE_DIR) / "web" / "dist";

// Maps each regular file to "/" plus its slash-separated path relative to the folder. For example,
// dist/assets/a.js becomes "/assets/a.js", the form table lookups use, and the ordered map yields
// files in path order.
std::map<std::string, std::string> dist_files() {
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(kDist)) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        out["/" + fs::relative(item.path(), kDist).generic_string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return out;
}

std::string text_of(const Asset& asset) { return {asset.bytes.begin(), asset.bytes.end()}; }

// Independent of the generator: SHA-256 through OpenSSL's one-shot call, base64 by hand.
std::string sha256_source(std::string_view text) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Eleven three-byte groups cover the 32 digest bytes. The last group, i = 30, has only two
    // bytes and so ends in one '=', giving 44 characters; with "'sha256-" and the closing quote
    // that makes 53.
    for (unsigned i = 0; i < 32; i += 3) {
        const unsigned v = (digest[i] << 16) | ((i + 1 < 32 ? digest[i + 1] : 0) << 8) | (i + 2 < 32 ? digest[i + 2] : 0);
        b64 += kAlphabet[(v >> 18) & 63];
        b64 += kAlphabet[(v >> 12) & 63];
        b64 += i + 1 < 32 ? kAlphabet[(v >> 6) & 63] : '=';
        b64 += i + 2 < 32 ? kAlphabet[v & 63] : '=';
    }
    return "'sha256-" + b64 + "'";
}

// The sources of script-src in a policy text.
std::vector<std::string> script_src(const std::string& policy) {
    // 11 is the length of "script-src ". The rest up to the next ';' is split on single spaces, so
    // "script-src 'self' 'sha256-A';" yields "'self'" and "'sha256-A'".
    const auto start = policy.find("script-src ");
    const auto end = policy.find(';', start);
    std::vector<std::string> out;
    std::string rest = policy.substr(start + 11, end - start - 11);
    for (std::size_t pos = 0; pos <= rest.size();) {
        const auto blank = std::min(rest.find(' ', pos), rest.size());
        out.push_back(rest.substr(pos, blank - pos));
        pos = blank + 1;
    }
    return out;
}

}  // namespace

TEST(AssetTable, EveryBuiltFileIsServedByteForByte) {
    const EmbeddedAssetTable table;
    const auto files = dist_files();
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(table.size(), files.size());
    for (const auto& [path, content] : files) {
        const auto asset = table.get(path);
        ASSERT_TRUE(asset.has_value()) << path;
        EXPECT_EQ(text_of(*asset), content) << path;
        EXPECT_FALSE(asset->mime_type.empty()) << path;
    }
    // The entries listing must cover exactly the folder: each listed path exists there, and the
    // count of distinct listed paths equals the file count.
    std::set<std::string> listed;
    for (const auto& [path, compressed] : table.entries()) {
        listed.emplace(path);
        const auto it = files.find(std::string(path));
        ASSERT_NE(it, files.end()) << path;
        // A compressed stream may exceed its source by at most 15 bytes, which bounds the cost of
        // storing files that do not compress.
        EXPECT_LT(compressed.size(), it->second.size() + 16) << path;
    }
    EXPECT_EQ(listed.size(), files.size());
}

TEST(AssetTable, PageAndScriptsHaveTheirTypes) {
    const EmbeddedAssetTable table;
    const auto page = table.get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_NE(text_of(*page).find("<div id=\"root\"></div>"), std::string::npos);
    for (const auto& [path, compressed] : table.entries()) {
        if (path.ends_with(".js")) {
            EXPECT_EQ(table.find(path)->mime_type, "text/javascript");
        }
        if (path.ends_with(".css")) {
            EXPECT_EQ(table.find(path)->mime_type, "text/css");
        }
    }
}

TEST(AssetTable, PathsOutsideTheTableAreNotFound) {
    const EmbeddedAssetTable table;
    // Lookup is an exact key match. There is no case folding and no trimming of slashes, queries
    // or dot segments, and directory prefixes are not entries.
    for (const char* path : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "//index.html",
                             "/index.html?x=1", "/assets", "/assets/", "/../index.html", "/missing.js"}) {
        EXPECT_EQ(table.find(path), nullptr) << path;
        EXPECT_FALSE(table.get(path).has_value()) << path;
    }
}

TEST(AssetTable, DamagedStreamIsNotFound) {
    const EmbeddedAssetTable table;
    const AssetTableData& data = table.data();
    const AssetEntry* page = table.find("/index.html");
    ASSERT_NE(page, nullptr);
    const std::string stream(page->compressed);
    const std::string truncated = stream.substr(0, stream.size() / 2);
    const std::string trailing = stream + "x";
    const std::string garbage = "this is not a brotli stream at all";
    for (const std::string* bad : std::vector<const std::string*>{&truncated, &trailing, &garbage}) {
        // Each pass copies the slots and swaps only the page's stream. The displacements still fit
        // because paths and slot positions are unchanged.
        std::vector<AssetEntry> slots(data.slots.begin(), data.slots.end());
        for (AssetEntry& e : slots) {
            if (e.path == "/index.html") e.compressed = *bad;
        }
        const EmbeddedAssetTable damaged(AssetTableData{slots, data.displacements, data.script_hashes});
        // find only locates the slot by path, so it still succeeds. get fails while decoding, and
        // every other entry, decoded on its own, is unaffected.
        EXPECT_NE(damaged.find("/index.html"), nullptr);
        EXPECT_FALSE(damaged.get("/index.html").has_value());
        for (const AssetEntry& e : slots) {
            if (e.path != "/index.html") {
                EXPECT_TRUE(damaged.get(e.path).has_value()) << e.path;
            }
        }
    }
    // A recorded size that the stream does not produce is damage too.
    EXPECT_TRUE(brotli_decompress(stream, page->size).has_value());
    // brotli_decompress demands the exact recorded size: one byte short or one byte over fails,
    // and an empty stream fails even for size zero.
    EXPECT_FALSE(brotli_decompress(stream, page->size - 1).has_value());
    EXPECT_FALSE(brotli_decompress(stream, page->size + 1).has_value());
    EXPECT_FALSE(brotli_decompress("", 0).has_value());
}

TEST(AssetTable, ServedPagePolicyListsItsScriptHashes) {
    const PackagedConfig config = build_app_context();
    const auto page = config.assets.get("/index.html");
    ASSERT_TRUE(page.has_value());
    const std::string html = text_of(*page);
    const std::vector<std::string> sources = script_src(config.csp_header_for("/index.html"));
    ASSERT_FALSE(sources.empty());
    EXPECT_EQ(sources.front(), "'self'");
    // Expected order is 'self', then the hashes of the folder's .js files in path order, then each
    // script element's text in page order, with repeats dropped. The final equality checks this
    // order, not just membership.
    std::vector<std::string> expected{"'self'"};
    const auto add = [&](const std::string& s) {
        if (std::find(expected.begin(), expected.end(), s) == expected.end()) expected.push_back(s);
    };
    // Every script file of the folder, then each script element of the page.
    for (const auto& [path, content] : dist_files()) {
        if (path.ends_with(".js")) add(sha256_source(content));
    }
    std::size_t scripts = 0;
    for (std::size_t pos = 0; (pos = html.find("<script", pos)) != std::string::npos; ++scripts) {
        // A tag runs to the first '>' after "<script". Its text ends at the next "</script>", and
        // the search resumes there.
        const auto open_end = html.find('>', pos) + 1;
        const auto close = html.find("</script>", open_end);
        add(sha256_source(html.substr(open_end, close - open_end)));
        // A module script loaded by src: its bundle is in the table.
        const auto src = html.find("src=\"", pos);
        // A src attribute counts only when it lies inside this opening tag. The bundle it names
        // must be served, and that bundle's hash must be listed.
        if (src != std::string::npos && src < open_end) {
            const std::string target = html.substr(src + 5, html.find('"', src + 5) - src - 5);
            const auto bundle = config.assets.get(target);
            ASSERT_TRUE(bundle.has_value()) << target;
            EXPECT_NE(std::find(sources.begin(), sources.end(), sha256_source(text_of(*bundle))), sources.end());
        }
        pos = close;
    }
    EXPECT_GE(scripts, 1u);
    EXPECT_EQ(sources, expected);
    // The empty module script element's text.
    EXPECT_NE(std::find(sources.begin(), sources.end(), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"),
              sources.end());
    for (const std::string& s : sources) {
        if (s != "'self'") {
            EXPECT_EQ(s.size(), 53u) << s;
        }
    }
    // Outside script-src the policy is unchanged.
    const std::string header = config.csp_header_for("/index.html");
    // Everything from "; style-src" on must equal the base policy, so adding hashes touches only
    // script-src.
    EXPECT_EQ(header.substr(header.find("; style-src")), config.csp.text().substr(config.csp.text().find("; style-src")));
}

TEST(AssetTable, NonPagePathsGetOnlyTheEveryPageList) {
    const EmbeddedAssetTable table;
    // A path without a page entry gets just the table-wide list. The page adds its own element
    // hashes on top of that list, so its list is longer.
    const std::vector<std::string> page = table.script_hashes("/index.html");
    const std::vector<std::string> other = table.script_hashes("/no-such-page.html");
    std::vector<std::string> every(table.data().script_hashes.begin(), table.data().script_hashes.end());
    EXPECT_EQ(other, every);
    EXPECT_GT(page.size(), other.size());
}

TEST(AssetTableGenerator, ScriptElementTexts) {
    struct Case {
        const char* html;
        std::vector<std::string> texts;
    };
    // Cases cover tag names in any case, a space before the closing '>', a '>' inside a quoted
    // attribute, lookalike tags such as <scripts> and <noscript>, a newline after the tag name,
    // and empty bodies that yield an empty text.
    const Case cases[] = {
        {"<script type=\"module\" crossorigin src=\"/a.js\"></script>", {""}},
        {"<SCRIPT>x()</SCRIPT><script>\ny()\n</Script >", {"x()", "\ny()\n"}},
        {"<script data-x=\"a>b\">z</script>", {"z"}},
        {"<scripts>no</scripts><noscript>no</noscript>", {}},
        {"<p>no script</p>", {}},
        {"<script\n src='/b.js'></script><script>1</script>", {"", "1"}},
    };
    for (const Case& c : cases) {
        const auto texts = gen::script_texts(c.html);
        ASSERT_TRUE(texts.has_value()) << c.html;
        EXPECT_EQ(std::vector<std::string>(texts->begin(), texts->end()), c.texts) << c.html;
    }
    // An element without its closing tag makes the whole result nullopt, not a partial list.
    EXPECT_FALSE(gen::script_texts("<script>never closed").has_value());
    // The generator's hash is pinned to a literal for the empty text and to the independent hash
    // for other text.
    EXPECT_EQ(gen::csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(gen::csp_hash("abc"), sha256_source("abc"));
}

TEST(AssetTableGenerator, PerfectHashPlacesEveryKeyInItsOwnSlot) {
    for (const std::size_t n : {1u, 2u, 3u, 10u, 257u, 3000u}) {
        std::vector<std::string> keys;
        // Multiples of 7919 give n distinct paths, and "/assets/file-1.js" is never among them.
        // The later miss therefore shows that find compares the stored path, not only the slot.
        for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".js");
        const auto hash = gen::build_perfect_hash(keys);
        ASSERT_TRUE(hash.has_value()) << n;
        std::vector<AssetEntry> slots(n);
        std::set<std::uint32_t> used(hash->slot_of.begin(), hash->slot_of.end());
        // slot_of must give n distinct slots, each used as an index into the n-slot vector.
        EXPECT_EQ(used.size(), n);
        for (std::size_t i = 0; i < n; ++i) slots[hash->slot_of[i]].path = keys[i];
        const EmbeddedAssetTable table(AssetTableData{slots, hash->displacements, {}});
        for (const std::string& key : keys) {
            const AssetEntry* e = table.find(key);
            ASSERT_NE(e, nullptr) << key;
            EXPECT_EQ(e->path, key);
        }
        EXPECT_EQ(table.find("/assets/file-1.js"), nullptr);
    }
    // Duplicate keys cannot get separate slots, so the build fails. A table built from empty data
    // must answer not found.
    EXPECT_FALSE(gen::build_perfect_hash({"/same", "/same"}).has_value());
    const EmbeddedAssetTable empty(AssetTableData{});
    EXPECT_EQ(empty.find("/index.html"), nullptr);
    EXPECT_FALSE(empty.get("/index.html").has_value());
}

TEST(AssetTableGenerator, FolderReadingCompressesAndHashes) {
    // The process id keeps concurrent runs apart, and remove_all first clears a folder left over
    // from an earlier run.
    const fs::path dir = fs::temp_directory_path() / ("fk_asset_gen_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "assets" / "deep");
    const auto write = [&](const fs::path& rel, const std::string& text) {
        std::ofstream(dir / rel, std::ios::binary) << text;
    };
    write("index.html", "<html><script>inline()</script><script type=module src=\"/assets/app.js\"></script></html>");
    write("assets/app.js", "console.log(1)");
    write("assets/deep/lib.mjs", "export {}");
    write("assets/deep/data.bin", std::string("\0\1\2\3", 4));
    write("site.webmanifest", "{}");
    const auto folder = gen::read_folder(dir);
    // The folder is removed before any assertion, so a failure does not leave it behind. The final
    // read of the removed folder must fail.
    fs::remove_all(dir);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    std::vector<std::string> paths, types;
    for (const gen::File& f : folder->files) {
        paths.push_back(f.path);
        types.push_back(f.mime_type);
        EXPECT_EQ(brotli_decompress(f.compressed, f.content.size()).value(),
                  std::vector<std::uint8_t>(f.content.begin(), f.content.end()));
    }
    // Files come sorted by served path. .mjs is typed as script, and .bin falls back to
    // octet-stream.
    EXPECT_EQ(paths, (std::vector<std::string>{"/assets/app.js", "/assets/deep/data.bin", "/assets/deep/lib.mjs",
                                               "/index.html", "/site.webmanifest"}));
    EXPECT_EQ(types, (std::vector<std::string>{"text/javascript", "application/octet-stream", "text/javascript",
                                               "text/html", "application/manifest+json"}));
    // Folder-wide hashes cover the .js and .mjs files in path order. files[3] is /index.html,
    // whose page hashes follow element order: the inline text, then the empty text of the src
    // element.
    EXPECT_EQ(folder->script_hashes,
              (std::vector<std::string>{sha256_source("console.log(1)"), sha256_source("export {}")}));
    EXPECT_EQ(folder->files[3].page_hashes, (std::vector<std::string>{sha256_source("inline()"), sha256_source("")}));
    EXPECT_FALSE(gen::read_folder(dir).has_value());
}
