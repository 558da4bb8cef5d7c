/*
 * Pins how a query becomes an action's extras: a value that is wholly a decimal 64-bit integer
 * turns into a number, and other values stay text, unchanged.
 */
#include "endpoints/action_query.hpp"

#include <gtest/gtest.h>

namespace {

// Leading zeros do not mean octal: "0042" is 42. One past the largest integer stays text instead
// of being clamped. The smallest is written as a subtraction because its digits alone overflow
// before the minus applies.
TEST(ActionQuery, ValuesBecomeIntegersOnlyWhenWhollyDecimal) {
    struct Case {
        const char* value;
        std::variant<std::int64_t, std::string> expected;
    } cases[] = {
        {"0042", std::int64_t{42}},
        {"-7", std::int64_t{-7}},
        {"+5", std::int64_t{5}},  // what %2B5 decodes to
        {" 5", std::string(" 5")},  // what +5 decodes to
        {"9223372036854775807", std::int64_t{9223372036854775807}},
        {"-9223372036854775808", std::int64_t{-9223372036854775807 - 1}},
        {"9223372036854775808", std::string("9223372036854775808")},
        {"1.5", std::string("1.5")},
        {"1_000", std::string("1_000")},
        {"0x10", std::string("0x10")},
        {"", std::string("")},
        {"+", std::string("+")},
        {"--1", std::string("--1")},
        {"+-1", std::string("+-1")},
        {"5 ", std::string("5 ")},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoints::extraValueFrom(c.value), c.expected) << c.value;
}

// k keeps 1, its first value. The item with the malformed escape %zz and the one containing ';'
// yield no extras, while an empty name is kept.
TEST(ActionQuery, ExtrasTakeFirstValueAndSkipType) {
    const text::actionExtras extras = endpoints::extrasFromQuery(
        http::parseQuery("type=a&type=b&k=1&k=2&flag&=5&n=%zz&m=7&x=1;y=2&note=a%26b"));
    const text::actionExtras expected{{"", std::int64_t{5}}, {"flag", std::string()}, {"k", std::int64_t{1}},
                                {"m", std::int64_t{7}}, {"note", std::string("a&b")}};
    EXPECT_EQ(extras, expected);
}

}  // namespace
