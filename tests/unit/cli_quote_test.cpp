#include "cli/quote.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QuoteValue, Table) {
    // Holds std::string because one value starts with a NUL byte, which would end a C string; its
    // length is given explicitly.
    struct Case {
        std::string value;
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
        EXPECT_EQ(cli::quoteValue(c.value), c.quoted);
    }
}

}  // namespace
