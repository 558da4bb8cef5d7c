#include "text/civil_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The years 0 to 9999 are checked through the HTTP dates; here the ends of
// the 64-bit day count, whose expected dates come from whole 400-year eras
// (146097 days each) added to a date of the standard calendar.
TEST(CivilDate, EndsOfTheDayCount) {
    struct Case {
        std::int64_t days;
        std::int64_t year;
        int month, day;
    } cases[] = {
        {INT64_MAX, 25252734927768524, 7, 27},
        {INT64_MIN, -25252734927764585, 6, 7},
        {0, 1970, 1, 1},
        {-719468, 0, 3, 1},
        {-719469, 0, 2, 29},
    };
    for (const auto& c : cases) {
        const text::CivilDate d = text::civilFromDays(c.days);
        EXPECT_EQ(d.year, c.year) << c.days;
        EXPECT_EQ(d.month, c.month) << c.days;
        EXPECT_EQ(d.day, c.day) << c.days;
    }
}

TEST(CivilDate, FloorDivisionAndSplitAtTheEnds) {
    EXPECT_EQ(text::floorMod(INT64_MIN, 86400), 30592);
    EXPECT_EQ(text::floorMod(-1, 7), 6);
    EXPECT_EQ(text::floorDiv(-1, 7), -1);
    const auto low = text::splitUnixSeconds(INT64_MIN);
    EXPECT_EQ(low.days, -106751991167301);
    EXPECT_EQ(low.secondOfDay, 30592);
    const auto high = text::splitUnixSeconds(INT64_MAX);
    EXPECT_EQ(high.days, 106751991167300);
    EXPECT_EQ(high.secondOfDay, 55807);
}

}  // namespace
