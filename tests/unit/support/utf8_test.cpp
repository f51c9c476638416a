/*
 * Table-driven checks of the text codecs: where UTF-8 first goes wrong, which strings hold a
 * noncharacter, and base64 in both directions, including input that a lenient decoder would
 * accept.
 */
#include <gtest/gtest.h>

#include "support/codec/utf8.hpp"

using velkari::support::codec::first_invalid_utf8;

TEST(Utf8, AcceptsValidAndLocatesTheFirstFault) {
    struct Case {
        std::string bytes;
        // Offset where the faulty sequence starts, not the byte that reveals it: "\xe2\x28\xa1"
        // gives 0 although the wrong byte is at 1.
        std::optional<std::size_t> bad;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"plain ascii", std::nullopt},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
        {"ab\xff", 2},
        {"\xc0\xaf", 0},                  // overlong "/"
        {"x\xed\xa0\x80", 1},             // surrogate
        {"\xf4\x90\x80\x80", 0},          // above U+10FFFF
        {"ok\xe2\x82", 2},                // truncated at the end
        {"\xe2\x28\xa1", 0},              // bad continuation
    };
    for (const auto& c : cases) EXPECT_EQ(first_invalid_utf8(c.bytes), c.bad) << c.bytes;
}

#include "support/codec/base64.hpp"

TEST(Utf8, FindsNoncharacters) {
    using velkari::support::codec::has_noncharacter;
    // Both ends of U+FDD0 to U+FDEF, then the last two code points of the first plane and one from
    // each of two higher planes.
    for (const char* with :
         {"\xEF\xB7\x90", "a\xEF\xB7\xAF", "\xEF\xBF\xBE", "\xEF\xBF\xBFz", "\xF0\x9F\xBF\xBE", "\xF4\x8F\xBF\xBF"})
        EXPECT_TRUE(has_noncharacter(with)) << with;
    // U+FDCF, U+FDF0 and U+FFFD are direct neighbours of the noncharacters above.
    for (const char* without :
         {"", "plain", "\xEF\xB7\x8F", "\xEF\xB7\xB0", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xC3\xA9"})
        EXPECT_FALSE(has_noncharacter(without)) << without;
}

TEST(Base64, RoundTripAndStrictDecoding) {
    using velkari::support::codec::base64_decode;
    using velkari::support::codec::base64_encode;
    // Lengths 0 to 6 go through each padding form twice or more.
    for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                            std::string("\0\xff\x10", 3)})
        EXPECT_EQ(base64_decode(base64_encode(s)).value(), s);
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    // "Zh==" and "Zm9=" have the right shape but set bits that the padding leaves unused; "-_8="
    // uses the URL alphabet.
    for (const char* bad : {"Zm8", "Zm9v\n", "Zm=v", "Zm9=", "Zg==Zg==", "Z===", "Zh==", "Zm9vYmFy=", "Zm 8=", "-_8="})
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
    EXPECT_EQ(base64_decode("Zg==").value(), "f");
}
