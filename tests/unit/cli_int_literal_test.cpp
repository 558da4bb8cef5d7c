/*
 * Pins parseIntLiteral with one table of literals, each with the status and value it must give.
 * Literals may have a sign, a base prefix and underscores, and must fit in 64 signed bits. A
 * failure of either kind leaves the value at 0.
 */
#include "cli/int_literal.hpp"

#include <gtest/gtest.h>

namespace {

using cli::IntLiteralStatus;

// A leading 0 means octal: 011 is 8 + 1 = 9, and 08080 fails because 8 is no octal digit. 0x24c9
// is 8192 + 1024 + 192 + 9 = 9417. An underscore may follow a prefix or stand between digits, but
// not come first, last or twice in a row. The range is lopsided: 9223372036854775808 fits only
// with a minus. A number already too large is outOfRange even if a bad character follows it, as in
// the last case.
TEST(IntLiteral, Table) {
    struct Case {
        const char* literal;
        std::int64_t value;
        IntLiteralStatus status;
    } cases[] = {
        {"9417", 9417, IntLiteralStatus::ok},
        {"+9500", 9500, IntLiteralStatus::ok},
        {"-1", -1, IntLiteralStatus::ok},
        {"0", 0, IntLiteralStatus::ok},
        {"-0", 0, IntLiteralStatus::ok},
        {"0x24c9", 9417, IntLiteralStatus::ok},
        {"0X24C9", 9417, IntLiteralStatus::ok},
        {"-0x10", -16, IntLiteralStatus::ok},
        {"011", 9, IntLiteralStatus::ok},
        {"0o17", 15, IntLiteralStatus::ok},
        {"0O17", 15, IntLiteralStatus::ok},
        {"0b101", 5, IntLiteralStatus::ok},
        {"0B101", 5, IntLiteralStatus::ok},
        {"0b1_0", 2, IntLiteralStatus::ok},
        {"1_000", 1000, IntLiteralStatus::ok},
        {"0x_ff", 255, IntLiteralStatus::ok},
        {"0_7", 7, IntLiteralStatus::ok},
        {"9223372036854775807", INT64_MAX, IntLiteralStatus::ok},
        {"-9223372036854775808", INT64_MIN, IntLiteralStatus::ok},
        {"0x7fffffffffffffff", INT64_MAX, IntLiteralStatus::ok},

        {"08080", 0, IntLiteralStatus::parseError},
        {"", 0, IntLiteralStatus::parseError},
        {"+", 0, IntLiteralStatus::parseError},
        {"-", 0, IntLiteralStatus::parseError},
        {"--1", 0, IntLiteralStatus::parseError},
        {" 1", 0, IntLiteralStatus::parseError},
        {"1 ", 0, IntLiteralStatus::parseError},
        {"12a", 0, IntLiteralStatus::parseError},
        {"0x", 0, IntLiteralStatus::parseError},
        {"0b2", 0, IntLiteralStatus::parseError},
        {"0o8", 0, IntLiteralStatus::parseError},
        {"0xg", 0, IntLiteralStatus::parseError},
        {"_1", 0, IntLiteralStatus::parseError},
        {"1_", 0, IntLiteralStatus::parseError},
        {"1__0", 0, IntLiteralStatus::parseError},
        {"0x__1", 0, IntLiteralStatus::parseError},
        {"0_x1", 0, IntLiteralStatus::parseError},
        {"\xEF\xBC\x91", 0, IntLiteralStatus::parseError},  // fullwidth digit one

        {"9223372036854775808", 0, IntLiteralStatus::outOfRange},
        {"-9223372036854775809", 0, IntLiteralStatus::outOfRange},
        {"18446744073709551616", 0, IntLiteralStatus::outOfRange},
        {"0x8000000000000000", 0, IntLiteralStatus::outOfRange},
        {"99999999999999999999999x", 0, IntLiteralStatus::outOfRange},
    };
    for (const auto& c : cases) {
        const cli::IntLiteral result = cli::parseIntLiteral(c.literal);
        EXPECT_EQ(result.status, c.status) << '"' << c.literal << '"';
        // Checked for failures too, so that a partly read number cannot leak out: "12a" must give
        // 0, not 12.
        EXPECT_EQ(result.value, c.value) << '"' << c.literal << '"';
    }
}

}  // namespace
