// The o200k_base encoder on hand-picked cases; tests/platform/test_bpe_differential.cpp
// compares it with the reference on a large corpus.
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
