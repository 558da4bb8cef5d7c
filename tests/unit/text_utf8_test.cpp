/*
 * Checks strict decoding of one UTF-8 code point at a time, and conversions to and from UTF-16
 * that substitute U+FFFD for malformed input instead of failing.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, DecodeTable) {
    struct Case {
        std::string input;
        char32_t codePoint;
        // Bytes consumed, which is 1 for every failure, so a caller stepping by it retries at the
        // next byte: E2 80 fails twice.
        std::size_t length;
        bool valid;
    } cases[] = {
        {"A", U'A', 1, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xE2\x80\xA8", 0x2028, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xC0\xAF", 0xFFFD, 1, false},          // overlong
        {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
        {"\xE2\x80", 0xFFFD, 1, false},          // truncated
        {"\x80", 0xFFFD, 1, false},              // lone continuation
        {"\xFF", 0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        const auto d = text::decodeUtf8(c.input);
        EXPECT_EQ(d.codePoint, c.codePoint) << c.input;
        EXPECT_EQ(d.length, c.length) << c.input;
        EXPECT_EQ(d.valid, c.valid) << c.input;
    }
}

TEST(Utf8, ConversionsReplaceInvalidInput) {
    EXPECT_EQ(text::utf8ToUtf16("a\xC3\xA9\xFF\xF0\x9F\x98\x80"), u"a\u00E9\uFFFD\U0001F600");
    EXPECT_EQ(text::utf16ToUtf8(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
    // The final 0 is the terminator, needed because the array is passed without a length.
    const char16_t lone[] = {u'x', 0xD800, u'y', 0};
    EXPECT_EQ(text::utf16ToUtf8(lone), "x\xEF\xBF\xBDy");
    const char16_t withNul[] = {u'a', 0, u'b'};
    // The view spans three units, yet output ends at the embedded zero and 'b' is dropped.
    EXPECT_EQ(text::utf16ToUtf8(std::u16string_view(withNul, 3)), "a");
}

}  // namespace
