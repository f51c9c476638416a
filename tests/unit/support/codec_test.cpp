/*
 * Checks the text helpers with literal inputs and outputs: form encoding for query strings,
 * trimming of a chosen character set, and quoting of strings for diagnostics. Non-ASCII text is
 * given as raw bytes, so the expectations hold byte for byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/codec/form.hpp"
#include "support/codec/text.hpp"

using namespace velkari::support::codec;

namespace {

// The characters that decide whether a token or a filter survives a query string unchanged.
TEST(FormEncode, KeepsOnlyUnreservedAndEncodesTheRest) {
    const struct {
        std::string_view raw, encoded;
    } cases[] = {
        {"", ""},
        {"AZaz09*-._", "AZaz09*-._"},
        {"a b", "a+b"},
        {"a+b", "a%2Bb"},
        {"a&b=c", "a%26b%3Dc"},
        {"100%", "100%25"},
        {"~/:?#[]@!$'(),;", "%7E%2F%3A%3F%23%5B%5D%40%21%24%27%28%29%2C%3B"},
        {"\"{}\\", "%22%7B%7D%5C"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf%C3%A9+%E2%82%AC"},
        {std::string_view("\0\n\x7f\xff", 4), "%00%0A%7F%FF"},
        {"eyJhbGciOi.J9+/x==", "eyJhbGciOi.J9%2B%2Fx%3D%3D"},
    };
    // The input with the zero byte passes its length, 4, because a plain literal would end at that
    // byte.
    for (const auto& c : cases) EXPECT_EQ(form_encode(c.raw), c.encoded) << c.raw;
}

TEST(Trim, DropsTheGivenCharactersAtBothEnds) {
    EXPECT_EQ(trim(" \t\r\n\f\vkey = value \n"), "key = value");
    EXPECT_EQ(trim("inner  space"), "inner  space");
    EXPECT_EQ(trim(" \t\n "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no Unicode white space
    // A caller's set replaces the default one: with space and tab given, the line end stays.
    EXPECT_EQ(trim(" \tcharset=utf-8\r\n", " \t"), "charset=utf-8\r\n");
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(debug_quoted(""), R"("")");
    EXPECT_EQ(debug_quoted("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(debug_quoted("l1\nl2\r\tx"), R"("l1\nl2\r\tx")");
    EXPECT_EQ(debug_quoted(std::string_view("\0\x1b\x7f", 3)), R"("\u{0}\u{1b}\u{7f}")");
    EXPECT_EQ(debug_quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
