// Our o200k_base encoder against the reference (npm `tiktoken`, run by node) on a corpus
// assembled from this machine's files, every Unicode code point in context, and seeded random
// strings on the pattern's corners. Token counts and token ids must be equal for every input;
// a failure names the first differing input (narrowed down to a line for long texts).
// FORKLUME_BPE_SEED=N picks another random seed.
#include "bpe_corpus.hpp"
#include "platform/bpe/bpe.hpp"
#include "platform/util/text.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace bpe = forklume_lib::platform::bpe;
namespace corpus = forklume_test::corpus;
namespace util = forklume_lib::platform::util;

namespace {

// The reference writes one 8-byte record per text. The two uint32 fields without padding let the
// records be memcpy'd straight into a vector of Result.
struct Result {
    std::uint32_t count = 0;
    std::uint32_t hash = 0;
    bool operator==(const Result&) const = default;
};

// FNV-1a over each id's four bytes, low byte first; an empty id list returns the starting value
// unchanged. Equal counts and equal hashes are taken as equal id sequences.
std::uint32_t fnv1a(const std::vector<std::uint32_t>& ids) {
    std::uint32_t h = 0x811c9dc5u;
    for (const std::uint32_t id : ids)
        for (int k = 0; k < 4; ++k) h = (h ^ ((id >> (8 * k)) & 0xFF)) * 0x01000193u;
    return h;
}

// The reference's results for the texts, or a message saying why they could not be had.
std::expected<std::vector<Result>, std::string> reference(const std::vector<corpus::Text>& texts) {
    const auto dir = std::filesystem::temp_directory_path() / ("fk_bpe_diff_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto in = dir / "records", out = dir / "results";
    {
        // Each record is a 4-byte native-order length followed by the bytes. For example, "hi"
        // becomes 6 bytes: length 2, then 'h', 'i'.
        std::ofstream f(in, std::ios::binary);
        for (const auto& t : texts) {
            const auto len = static_cast<std::uint32_t>(t.text.size());
            f.write(reinterpret_cast<const char*>(&len), 4);
            f.write(t.text.data(), static_cast<std::streamsize>(t.text.size()));
        }
    }
    const std::string cmd = std::string(FK_NODE) + " " + FORKLUME_SOURCE_DIR + "/tests/platform/bpe_reference.mjs " +
                            in.string() + " " + out.string();
    const int rc = std::system(cmd.c_str());
    const std::string data = corpus::read_file(out);
    // The folder is removed before rc is checked, so a failed run leaves nothing behind.
    std::filesystem::remove_all(dir);
    if (rc != 0) return std::unexpected("the reference failed: " + cmd);
    // Three texts, for example, must give exactly 24 bytes.
    if (data.size() != texts.size() * 8) return std::unexpected("the reference answered the wrong number of results");
    std::vector<Result> results(texts.size());
    std::memcpy(results.data(), data.data(), data.size());
    return results;
}

Result ours(const bpe::Encoder& enc, const std::string& text) {
    const auto ids = enc.encode(text);
    return {static_cast<std::uint32_t>(ids.size()), fnv1a(ids)};
}

// Texts over 400 bytes are cut to their first 400, quoted, and marked with "...".
std::string excerpt(const std::string& s) {
    return util::quoted(s.size() > 400 ? s.substr(0, 400) : s) + (s.size() > 400 ? "..." : "");
}

// Compares every text; on a difference, narrows a long text down to its first differing line.
void expect_same_as_reference(const std::vector<corpus::Text>& texts) {
    const bpe::Encoder enc = bpe::o200k_base().value();
    const auto expected = reference(texts);
    ASSERT_TRUE(expected.has_value()) << expected.error();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& t = texts[i];
        bytes += t.text.size();
        const Result got = ours(enc, t.text);
        // The count path is checked against encode's length on every text, independently of the
        // reference.
        const std::uint64_t counted = enc.count(t.text);
        ASSERT_EQ(counted, got.count) << "count and encode disagree on " << t.origin << ": " << excerpt(t.text);
        if (got == (*expected)[i]) continue;
        std::string detail;
        // Only texts over 200 bytes are split. Lines lose their '\n', and "a\nb\n" gives "a" and
        // "b" with no empty last line. If the second reference run fails, detail stays empty.
        if (t.text.size() > 200) {
            std::vector<corpus::Text> lines;
            for (std::size_t p = 0; p < t.text.size();) {
                const std::size_t q = std::min(t.text.find('\n', p), t.text.size());
                lines.push_back({t.origin, t.text.substr(p, q - p)});
                p = q + 1;
            }
            if (const auto per_line = reference(lines))
                for (std::size_t k = 0; k < lines.size(); ++k)
                    if (ours(enc, lines[k].text) != (*per_line)[k]) {
                        detail = "\n  first differing line " + std::to_string(k + 1) + ": " + excerpt(lines[k].text);
                        break;
                    }
        }
        // FAIL returns from this function, so only the first differing input is reported.
        FAIL() << "first differing input: " << t.origin << " (input #" << i << ")\n  reference: "
               << (*expected)[i].count << " tokens, ours: " << got.count << " tokens"
               << (got.count == (*expected)[i].count ? " (the token ids differ)" : "") << detail
               << "\n  text: " << excerpt(t.text);
    }
    std::printf("compared %zu inputs, %zu bytes\n", texts.size(), bytes);
}

// The seed is parsed in base 10, and unset falls back to a fixed seed. A value with no digits
// gives 0.
std::uint32_t seed() {
    const char* s = std::getenv("FORKLUME_BPE_SEED");
    return s ? static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10)) : 20241216u;
}

TEST(BpeDifferential, RandomCornerStrings) { expect_same_as_reference(corpus::corner_strings(30000, seed())); }

TEST(BpeDifferential, LongPieces) { expect_same_as_reference(corpus::long_pieces(300, seed())); }

TEST(BpeDifferential, EveryCodePointInContext) { expect_same_as_reference(corpus::code_point_probes()); }

// This fails outright rather than passing vacuously when the machine has no catalogs.
TEST(BpeDifferential, TranslatedMessagesOfManyScripts) {
    const auto texts = corpus::translated_messages(6u << 20);
    ASSERT_FALSE(texts.empty()) << "no gettext catalogs found under /usr/share/locale";
    expect_same_as_reference(texts);
}

TEST(BpeDifferential, SourceCodeOfSeveralLanguages) {
    const auto texts = corpus::code_files(12u << 20, FORKLUME_SOURCE_DIR);
    ASSERT_FALSE(texts.empty());
    expect_same_as_reference(texts);
}

}  // namespace
