#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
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
    for (char c : std::string("gG/:@`\x80 ")) EXPECT_EQ(text::hexValue(c), -1) << int(c);
    std::string out;
    text::appendHex(out, 0x2028, 4);
    text::appendHex(out, 0xAB, 2, text::upperHexDigits);
    text::appendHex(out, 0x12345, 4);  // only the low digits
    EXPECT_EQ(out, "2028AB2345");
}

}  // namespace
