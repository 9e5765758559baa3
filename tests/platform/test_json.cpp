/*
 * Pins the exact text forms and limits of the json module: the pretty and compact writers, float
 * formatting, the parser's refusals and its nesting bound, the page-body decoder with its status
 * codes and messages, and the wording of type and field errors. Each test feeds nlohmann values or
 * raw text into one fj function and compares the output text exactly, so any change of spacing,
 * key order or wording shows up here. Deep-nesting cases go to hundreds of thousands of levels,
 * far beyond what a call stack holds.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <string>

namespace fj = forklume_lib::platform::json;
using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonText, PrettyLayout) {
    EXPECT_EQ(fj::to_pretty_text(json::object()), "{}");
    EXPECT_EQ(fj::to_pretty_text(json::array()), "[]");
    // Empty containers stay on one line even when nested; non-empty ones put each member on its
    // own line, indented two spaces per level.
    EXPECT_EQ(fj::to_pretty_text(json::parse(R"({"token_cache":{}})")), "{\n  \"token_cache\": {}\n}");
    // Keys come out sorted because json keeps objects in a sorted map; the ordered_json case below
    // keeps insertion order instead.
    const auto v = json::parse(R"({"b":[1,{"z":null,"a":true}],"a":"x","c":[],"d":{"k":-2}})");
    EXPECT_EQ(fj::to_pretty_text(v),
              "{\n"
              "  \"a\": \"x\",\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"a\": true,\n"
              "      \"z\": null\n"
              "    }\n"
              "  ],\n"
              "  \"c\": [],\n"
              "  \"d\": {\n"
              "    \"k\": -2\n"
              "  }\n"
              "}");
    EXPECT_EQ(fj::to_compact_text(v), R"({"a":"x","b":[1,{"a":true,"z":null}],"c":[],"d":{"k":-2}})");
    ordered_json o;
    o["schemaVersion"] = 1;
    o["appVersion"] = "0.1.0";
    EXPECT_EQ(fj::to_compact_text(o), R"({"schemaVersion":1,"appVersion":"0.1.0"})");
    // Both extreme 64-bit integers are written exactly, with every digit.
    EXPECT_EQ(fj::to_compact_text(json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(fj::to_compact_text(json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(JsonText, StringsEscapeOnlyQuotesBackslashesAndControls) {
    // The lengths 14 and 2 keep the embedded control bytes and the NUL through construction. The
    // expected text escapes only the quote, the backslash and bytes below 0x20, while the slash,
    // 0x7f and non-ASCII characters pass through raw.
    const std::string in = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 14) + std::string("\0z", 2) + "é✓😀\u2028";
    EXPECT_EQ(fj::to_compact_text(json(in)),
              std::string("\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f") + "\\u0000z" + "é✓😀\u2028\"");
    // Bytes that are not UTF-8 are repaired, so the text stays JSON.
    EXPECT_EQ(fj::to_compact_text(json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonText, Floats) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},       {-0.0, "-0.0"},      {1.0, "1.0"},           {1.5, "1.5"},
        {0.1, "0.1"},       {100.0, "100.0"},    {-2.5, "-2.5"},         {1e15, "1000000000000000.0"},
        {1e16, "1e16"},     {1.5e16, "1.5e16"},  {1e100, "1e100"},       {0.0001, "0.0001"},
        {0.00001, "0.00001"}, {0.000001, "1e-6"},  {1.25e-7, "1.25e-7"}, {123456.789, "123456.789"},
        {18446744073709551616.0, "1.8446744073709552e19"},
    };
    // Whole values keep a trailing .0. Plain decimals are used from 1e-5 up to 1e15, and outside
    // that range an exponent with no plus sign or leading zeros: 1e15 prints in full, 1e16 prints
    // as 1e16, and 0.000001 prints as 1e-6.
    for (const auto& c : cases) EXPECT_EQ(fj::format_float(c.v), c.text) << c.text;
    // A non-finite value has no JSON number form, so it is written as null.
    EXPECT_EQ(fj::format_float(std::numeric_limits<double>::infinity()), "null");
    // 1.5e2 parses as a floating value, hence 150.0 rather than 150.
    EXPECT_EQ(fj::to_compact_text(json::parse("[1.5e2, -0.5]")), "[150.0,-0.5]");
}

TEST(JsonText, ParseAcceptsJsonOnly) {
    // Surrounding whitespace is accepted.
    EXPECT_EQ(*fj::parse(" {\"a\":1,\"a\":2} \n"), json::parse(R"({"a":2})"));  // the last repeated key counts
    EXPECT_EQ(*fj::parse("[]"), json::array());
    // The std::string element type lets the length-1 NUL string sit among plain literals. The list
    // covers empty and blank input, unclosed and trailing text, single quotes, a trailing comma, a
    // leading zero, a comment, bytes that are not UTF-8, a lone surrogate escape and a number out
    // of double range.
    for (const std::string& bad : std::initializer_list<std::string>{"", " ", "{", "{\"a\":1", "{\"a\":1}x", "nul", "{'a':1}", "[1,]", "01",
                                  "\"a\xff\"", "\"\\ud800\"", "1e400", "{\"a\":1} // c", std::string("\0", 1),
                                  "\x89PNG\r\n\x1a\n"}) {
        EXPECT_FALSE(fj::parse(bad)) << bad;
    }
}

TEST(JsonText, ParseBoundsNesting) {
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // MAX_NESTING levels is the deepest accepted; one more level is refused.
    EXPECT_TRUE(fj::parse(nested(fj::MAX_NESTING)));
    EXPECT_FALSE(fj::parse(nested(fj::MAX_NESTING + 1)));
    std::string deep_objects;
    // Objects count toward the same bound: 200 nested objects are refused.
    for (int i = 0; i < 200; ++i) deep_objects += "{\"a\":";
    deep_objects += "1" + std::string(200, '}');
    EXPECT_FALSE(fj::parse(deep_objects));
    // Far deeper than any stack: refused, no overflow; and an unclosed one too.
    EXPECT_FALSE(fj::parse(nested(5'000'000)));
    EXPECT_FALSE(fj::parse(std::string(5'000'000, '[')));
}

TEST(JsonText, WritesDeepValuesWithoutRecursion) {
    json v = json::array();
    // The initial empty array plus 200000 wrappings give 200001 arrays, each written as two
    // brackets, hence 2 × 200001 characters.
    for (int i = 0; i < 200000; ++i) v = json::array({std::move(v)});
    const std::string text = fj::to_compact_text(v);
    EXPECT_EQ(text.size(), 2u * 200001u);
    EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(JsonText, NestingIsCountedWithoutRecursion) {
    EXPECT_EQ(fj::nesting(json(5)), 0u);
    EXPECT_EQ(fj::nesting(json::object()), 1u);
    // Object at depth 1, array 2, inner object 3, innermost array 4: the deepest container
    // decides, and scalars add nothing.
    EXPECT_EQ(fj::nesting(json::parse(R"({"a":[1,{"b":[]}],"c":2})")), 4u);
    json v = json::array();
    // The loop starts at 1, so 199999 wrappings plus the initial array make 200000 levels.
    for (int i = 1; i < 200000; ++i) v = json::array({std::move(v)});
    EXPECT_EQ(fj::nesting(v), 200000u);
}

// The one decoder of page bodies: every refusal with the text both the window and
// forklume-invoke answer.
TEST(PageBody, DecodesOrRefusesWithOneText) {
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // Every depth refusal, closed or unclosed, carries this one message with status 400.
    const std::string deep = "Refused: the call's body is nested deeper than 127 levels";
    // An empty body decodes to an empty object. The unclosed deep body gets the depth message
    // rather than the not-JSON one. A lone surrogate escape counts as not JSON, while raw invalid
    // bytes count as not UTF-8.
    const struct {
        std::string body;
        int status;  // 0: decoded
        std::string text;
    } cases[] = {
        {"", 0, "{}"},
        {" {\"dirPath\":\"/w\u00fc\",\"n\":[1,2]} ", 0, R"({"dirPath":"/wü","n":[1,2]})"},
        {nested(fj::MAX_NESTING), 0, nested(fj::MAX_NESTING)},
        {nested(fj::MAX_NESTING + 1), 400, deep},
        {nested(200), 400, deep},
        {nested(100'000), 400, deep},                                        // far deeper than a stack
        {"{\"event\":\"e\",\"payload\":" + std::string(100'000, '['), 400, deep},  // and unclosed
        {"{\"a\":1", 400, "Refused: the call's body is not JSON"},
        {"{\"a\":\"\\ud800\"}", 400, "Refused: the call's body is not JSON"},
        {"{\"a\":\"\xff\"}", 400, "Refused: the call's body is not UTF-8"},
        {"\xc0\xaf", 400, "Refused: the call's body is not UTF-8"},
    };
    for (const auto& c : cases) {
        auto body = fj::decode_body(bytes(c.body), false);
        if (c.status == 0) {
            // Failure output shows only the first 40 bytes of the body, so the huge cases stay
            // readable.
            ASSERT_TRUE(body) << c.body.substr(0, 40) << ": " << body.error().text;
            EXPECT_EQ(fj::to_compact_text(std::get<json>(*body)), c.text);
        } else {
            ASSERT_FALSE(body) << c.body.substr(0, 40);
            EXPECT_EQ(body.error().status, c.status) << c.body.substr(0, 40);
            EXPECT_EQ(body.error().text, c.text) << c.body.substr(0, 40);
        }
    }
    // Raw bytes are kept as they are, not-JSON included.
    auto raw = fj::decode_body(bytes("\xff[["), true);
    // With raw set, the bytes come back unchanged, though they are neither UTF-8 nor JSON.
    ASSERT_TRUE(raw);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(*raw), bytes("\xff[["));
}

TEST(PageBody, SizeLimitHoldsForJsonAndBytes) {
    // A quoted string padded with spaces to exactly MAX_BODY_BYTES still decodes, giving a string
    // two bytes shorter.
    std::vector<std::uint8_t> at_limit(fj::MAX_BODY_BYTES, ' ');
    at_limit.front() = '"';
    at_limit.back() = '"';
    auto ok = fj::decode_body(at_limit, false);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::get<json>(*ok).get_ref<const std::string&>().size(), fj::MAX_BODY_BYTES - 2);
    // One byte past the limit is refused with 413 whether or not raw is set, so the size check
    // comes before the choice between bytes and JSON.
    at_limit.push_back(' ');
    for (bool raw : {false, true}) {
        auto refused = fj::decode_body(at_limit, raw);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, 413);
        EXPECT_EQ(refused.error().text, "Refused: the call's body is larger than 67108864 bytes (64 MiB)");
    }
}

TEST(JsonErrors, DescriptionsOfValues) {
    const struct {
        const char* value;
        const char* unexpected;
    } cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"5", "integer `5`"},
        {"-1", "integer `-1`"},
        {"1.5", "floating point `1.5`"},
        {"1e2", "floating point `100.0`"},
        {"1e20", "floating point `100000000000000000000.0`"},
        {"-1e-7", "floating point `-0.0000001`"},
        {"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    // unexpected() writes floats as full decimals, never with an exponent, unlike format_float:
    // 1e20 becomes 21 digits and .0, and -1e-7 becomes -0.0000001.
    for (const auto& c : cases) EXPECT_EQ(fj::unexpected(json::parse(c.value)), c.unexpected) << c.value;
    EXPECT_EQ(fj::invalid_type(json(5), "a string"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(fj::invalid_length(2, "struct X with 3 elements"), "invalid length 2, expected struct X with 3 elements");
    EXPECT_EQ(fj::missing_field("path"), "missing field `path`");
}

TEST(JsonErrors, FieldReaders) {
    EXPECT_EQ(*fj::read_u64(json::parse("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(*fj::read_u64(json(7)), 7u);
    // A negative integer has the right type but the wrong value, so it is an invalid value; a
    // fraction or a string is an invalid type.
    EXPECT_EQ(fj::read_u64(json::parse("-1")).error(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(fj::read_u64(json::parse("1.5")).error(), "invalid type: floating point `1.5`, expected u64");
    // One past the u64 maximum is parsed as a floating value, so it is reported as an invalid
    // type, written in the double's full decimal form.
    EXPECT_EQ(fj::read_u64(json::parse("18446744073709551616")).error(),
              "invalid type: floating point `18446744073709552000.0`, expected u64");
    EXPECT_EQ(fj::read_u64(json("12")).error(), "invalid type: string \"12\", expected u64");
    EXPECT_EQ(*fj::read_u32(json::parse("4294967295")), 4294967295u);
    EXPECT_EQ(*fj::read_u32(json(0)), 0u);
    // read_u32 checks the range: one past 4294967295 is an invalid value, not a wrapped number.
    EXPECT_EQ(fj::read_u32(json::parse("4294967296")).error(), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(fj::read_u32(json::parse("-1")).error(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(fj::read_u32(json(nullptr)).error(), "invalid type: null, expected u32");
    EXPECT_EQ(*fj::read_string(json("x")), "x");
    EXPECT_EQ(fj::read_string(json(nullptr)).error(), "invalid type: null, expected a string");
    EXPECT_EQ(fj::read_string(json::object()).error(), "invalid type: map, expected a string");
}
