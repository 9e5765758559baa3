// The o200k_base encoder on hand-picked cases; tests/platform/test_bpe_differential.cpp
// compares it with the reference on a large corpus.
#include "bpe_corpus.hpp"
#include "platform/bpe/bpe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bpe = forklume_lib::platform::bpe;

namespace {

bpe::Encoder encoder() { return bpe::o200k_base().value(); }

TEST(Bpe, EncodesKnownTexts) {
    // Ids as the reference gives them.
    struct Case {
        std::string text;
        std::vector<std::uint32_t> ids;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"!", {0}},
        {"hello world", {24912, 2375}},
        {"<|endoftext|>", {199999}},
        {"a<|endofprompt|>b", {64, 200018, 65}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoder().encode(c.text), c.ids) << c.text;
        EXPECT_EQ(encoder().count(c.text), c.ids.size()) << c.text;
    }
}

}  // namespace

namespace {

TEST(Bpe, EveryRankIsFoundByItsBytes) {
    const auto enc = encoder();
    for (std::uint32_t rank = 0; rank < 199998; ++rank) {
        const std::string_view bytes = enc.token_bytes(rank);
        ASSERT_FALSE(bytes.empty()) << rank;
        ASSERT_EQ(enc.rank_of(bytes), rank) << rank;
    }
    EXPECT_TRUE(enc.token_bytes(199998).empty());
    EXPECT_EQ(enc.rank_of("<|endoftext|>"), std::nullopt);  // special tokens are no ordinary bytes
    EXPECT_EQ(enc.rank_of("\x01\x02\x03\x04\x05\x06\x07\x08\x09"), std::nullopt);
}

}  // namespace

namespace {

// A 10 MB line without white space is one piece for the pre-tokenizer; its merge must not be
// quadratic (this would take hours), and counting it in one go or in halves cut where
// safe_split allows must agree with the ids.
TEST(Bpe, HugePieceWithoutWhiteSpace) {
    std::string text;
    text.reserve(10'000'000);
    for (std::size_t i = 0; text.size() < 10'000'000; ++i) text += (i % 7 == 0 ? "Zq" : "abcxyz");
    const auto enc = encoder();
    const std::uint64_t n = enc.count(text);
    EXPECT_EQ(n, enc.encode(text).size());
    EXPECT_GT(n, 10'000'000u / 16);
    EXPECT_EQ(bpe::Encoder::safe_split(text), 0u);  // no line feed: nowhere to cut
}

TEST(Bpe, SafeSplitCutsOnlyAfterALineFeedBeforePlainText) {
    struct Case {
        std::string text;
        std::size_t split;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"a\nb", 2},
        {"a\n\nb\nc", 5},
        {"a\nb\n", 2},          // nothing follows the last line feed yet
        {"a\n b", 0},            // a space may join the line feed's white-space run
        {"a\n//x", 0},           // "\n//" can be one piece after punctuation
        {"x;\n\xC3\xA9", 0},     // non-ASCII after the line feed is not taken
        {"a\nb\n\tc\nd", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(bpe::Encoder::safe_split(c.text), c.split) << c.text;
}

}  // namespace

namespace {

// Counting the two sides of a safe split separately gives the count of the whole, on texts
// full of the pattern's corners and on source files.
TEST(Bpe, SafeSplitKeepsTheCount) {
    const auto enc = encoder();
    auto texts = forklume_test::corpus::corner_strings(3000, 7);
    for (auto& t : forklume_test::corpus::code_files(2u << 20, FORKLUME_SOURCE_DIR)) texts.push_back(std::move(t));
    std::size_t checked = 0;
    for (const auto& t : texts) {
        for (std::size_t k = t.text.size(); k > 0; k = k * 2 / 3) {
            const std::size_t p = bpe::Encoder::safe_split(std::string_view(t.text).substr(0, k));
            if (p == 0) break;
            ++checked;
            ASSERT_EQ(enc.count(t.text), enc.count(t.text.substr(0, p)) + enc.count(t.text.substr(p)))
                << t.origin << " split at " << p;
        }
    }
    EXPECT_GT(checked, 1000u);
}

}  // namespace
