/*
 * Pins down the byte-level text helpers at their edges: characters just outside the accepted
 * ranges, bytes from 0x80 up and the limits of int64_t. The tests share no state, and the
 * table-driven ones print the failing input.
 */
#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
    // @ and [ sit directly beside A-Z, so a range off by one would turn them into ` and {.
    EXPECT_EQ(text::toLowerAscii("Content-TYPE@[`{"), "content-type@[`{");
    EXPECT_EQ(text::toUpperAscii('z'), 'Z');
    EXPECT_EQ(text::toUpperAscii('{'), '{');
    // Bytes of UTF-8 sequences are never changed, so folding keeps text valid.
    EXPECT_EQ(text::toLowerAscii("\xC3\x84"), "\xC3\x84");
}

TEST(Ascii, EqualsIgnoreCase) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    for (const Case& c : {Case{"Host", "hOST", true}, Case{"Host", "Hos", false}, Case{"", "", true},
                          Case{"@", "`", false},  // differ by 0x20 but are not letters
                          Case{"[", "{", false}, Case{"\xC3\x84", "\xC3\xA4", false}}) {
        EXPECT_EQ(text::equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(Ascii, TrimsBlanksAtBothEnds) {
    EXPECT_EQ(text::trimBlanks(" \t\r\nbytes=0-1 \n"), "bytes=0-1");
    EXPECT_EQ(text::trimBlanks("a b"), "a b");
    EXPECT_EQ(text::trimBlanks(" \t "), "");
    EXPECT_EQ(text::trimBlanks("\va\f"), "\va\f");  // only space, tab, CR, LF are blanks
}

TEST(Ascii, HexDigitsBothWays) {
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(text::hexValue(text::lowerHexDigits[v]), v);
        EXPECT_EQ(text::hexValue(text::upperHexDigits[v]), v);
    }
    // / and : enclose 0-9, while @, `, G and g border the letter ranges. \x80 is negative where
    // char is signed.
    for (char c : std::string("gG/:@`\x80 ")) EXPECT_EQ(text::hexValue(c), -1) << int(c);
    // The three calls append to one string, giving 2028, AB and 2345; 0x12345 at width 4 loses its
    // leading 1.
    std::string out;
    text::appendHex(out, 0x2028, 4);
    text::appendHex(out, 0xAB, 2, text::upperHexDigits);
    text::appendHex(out, 0x12345, 4);  // only the low digits
    EXPECT_EQ(out, "2028AB2345");
}

TEST(Ascii, DecimalDigitsOnly) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // INT64_MAX is the last value that fits; one more yields nullopt instead of wrapping. The
    // final case is a non-ASCII digit in UTF-8.
    for (const Case& c : {Case{"0", 0}, Case{"007", 7}, Case{"9223372036854775807", INT64_MAX},
                          Case{"9223372036854775808", std::nullopt}, Case{"", std::nullopt}, Case{"+1", std::nullopt},
                          Case{"-0", std::nullopt}, Case{" 1", std::nullopt}, Case{"1a", std::nullopt},
                          Case{"\xD9\xA1", std::nullopt}}) {
        EXPECT_EQ(text::parseDecimalDigits(c.text), c.value) << c.text;
    }
}

TEST(Ascii, PaddedDecimal) {
    struct Case {
        std::int64_t value;
        std::size_t width;
        const char* text;
    };
    // Width counts digits without the sign, so -7 at width 4 takes five characters, and longer
    // numbers are not cut. INT64_MIN cannot be negated within int64_t.
    for (const Case& c : {Case{5, 2, "05"}, Case{0, 3, "000"}, Case{12345, 2, "12345"}, Case{-7, 4, "-0007"},
                          Case{INT64_MIN, 4, "-9223372036854775808"}}) {
        // The leading x shows that existing content is kept.
        std::string out = "x";
        text::appendPadded(out, c.value, c.width);
        EXPECT_EQ(out, std::string("x") + c.text) << c.value;
    }
}

TEST(Ascii, TokenCharacters) {
    for (char c : std::string("!#$%&'*+-.^_`|~09azAZ")) EXPECT_TRUE(text::isTokenChar(c)) << c;
    for (char c : std::string("\"(),/:;<=>?@[\\]{} \t\x7F\x80\xFF")) EXPECT_FALSE(text::isTokenChar(c)) << int(c);
    // Checked apart because a std::string built from a literal ends at the first NUL.
    EXPECT_FALSE(text::isTokenChar('\0'));
}

}  // namespace
