/*
 * Checks the text helpers: OS error text, quoted forms with escapes, UTF-8 validation, and lossy
 * conversion to U+FFFD.
 */
#include "platform/util/text.hpp"

#include <gtest/gtest.h>

using namespace forklume_lib::platform::util;

TEST(Text, OsErrorText) {
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Text, QuotedForm) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"/w/p", "\"/w/p\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("t\tr\rn\nz\0e", 9), "\"t\\tr\\rn\\nz\\0e\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
        {"\xe2\x80\xa8", "\"\\u{2028}\""},
        {"a\xffz", "\"a\\xffz\""},
        {"it's", "\"it's\""},
    };
    for (const auto& c : cases) EXPECT_EQ(forklume_lib::platform::util::quoted(c.in), c.out) << c.in;
}

TEST(Text, Utf8ValidityAndLossyConversion) {
    EXPECT_TRUE(is_valid_utf8("plain ascii text, long enough for the fast path"));
    EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));   // surrogate
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));       // overlong
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_EQ(lossy_utf8("ok"), "ok");
    // Each maximal invalid subpart becomes one U+FFFD.
    EXPECT_EQ(lossy_utf8("a\xf0\x9f\x98z"), "a\xEF\xBF\xBDz");
    // Two bytes that can never start a sequence give two U+FFFD, one each.
    EXPECT_EQ(lossy_utf8("\xff\xfe"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // A three-byte sequence cut off after two bytes is one maximal subpart, so it gives a single
    // U+FFFD.
    EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xEF\xBF\xBD");
}
