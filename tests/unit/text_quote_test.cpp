#include "text/quote.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QuoteForReply, EscapesTable) {
    struct Case {
        const char* name;
        // Held as std::string so the NUL row can be built by count; a bare literal would convert
        // to an empty string.
        std::string input;
        // Escapes above U+FFFF are UTF-16 surrogate pairs: U+E0001 minus 0x10000 is 0xD0001, whose
        // upper bits 0x340 give 0xD800 + 0x340 = 0xDB40 and whose low ten bits 0x001 give 0xDC01.
        std::string quoted;
    } cases[] = {
        {"empty", "", R"("")"},
        {"plain ascii and slash", "ok /path", R"("ok /path")"},
        {"quote", "a\"b", R"("a\"b")"},
        {"backslash", "a\\b", R"("a\\b")"},
        {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"bell", "\x07", R"("\u0007")"},
        {"nul", std::string(1, '\0'), R"("\u0000")"},
        {"unit separator", "\x1F", R"("\u001f")"},
        {"del", "\x7F", R"("\u007f")"},
        {"e acute stays", "\xC3\xA9", "\"\xC3\xA9\""},
        {"no-break space", "\xC2\xA0", R"("\u00a0")"},
        {"soft hyphen (Cf)", "\xC2\xAD", R"("\u00ad")"},
        {"last assigned before a gap", "\xCD\xB7", "\"\xCD\xB7\""},  // U+0377
        {"unassigned", "\xCD\xB8", R"("\u0378")"},                     // U+0378
        {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
        {"cjk inside a First/Last range", "\xE4\xB8\x80", "\"\xE4\xB8\x80\""},  // U+4E00
        {"printable above U+FFFF", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // U+1F600
        {"format char above U+FFFF", "\xF3\xA0\x80\x81", R"("\udb40\udc01")"},   // U+E0001
        {"private use above U+FFFF", "\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},  // U+10FFFF
        {"invalid byte becomes U+FFFD", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"runs of ascii between escapes", "say \"hi\"\tto caf\xC3\xA9 ~\x7F!", "\"say \\\"hi\\\"\\tto caf\xC3\xA9 ~\\u007f!\""},
        {"truncated sequence, one U+FFFD per byte", "\xE2\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::quoteForReply(c.input), c.quoted) << c.name;
}

TEST(IsPrintable, CategoryBoundaries) {
    EXPECT_TRUE(text::isPrintable(U' '));
    EXPECT_FALSE(text::isPrintable(0x3000));  // ideographic space: Zs, not ASCII
    EXPECT_FALSE(text::isPrintable(0x1F));
    EXPECT_TRUE(text::isPrintable(U'~'));
    EXPECT_FALSE(text::isPrintable(0x7F));
    EXPECT_TRUE(text::isPrintable(0x0301));   // combining acute: Mn
    EXPECT_TRUE(text::isPrintable(0xFFFD));
    EXPECT_FALSE(text::isPrintable(0xFFFF));  // noncharacter
    EXPECT_TRUE(text::isPrintable(0x20000));  // CJK Extension B, a First/Last range
    EXPECT_TRUE(text::isPrintable(0x2A6DF));  // its last character
    // One past the range, so the end bound is inclusive and exact.
    EXPECT_FALSE(text::isPrintable(0x2A6E0));
    EXPECT_FALSE(text::isPrintable(0xD800));  // surrogate: Cs
}

TEST(QuoteForMessage, Table) {
    struct Case {
        std::string value;
        // A byte that does not decode is shown as \x with its own value, so 0xFF gives \xff and
        // stays distinct from a real U+FFFD in the input.
        std::string quoted;
    } cases[] = {
        {"", R"("")"},
        {"08080", R"("08080")"},
        {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
        {"\xC2\x85\xC2\xA0\xE2\x80\xA8\xEF\xBB\xBF", R"("\u0085\u00a0\u2028\ufeff")"},
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                      // language tag: a format character
        {"a\xFF" "b\xC3", R"("a\xffb\xc3")"},                         // not UTF-8
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                         // a real U+FFFD is printable
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::quoteForMessage(c.value), c.quoted);
    }
}

}  // namespace
