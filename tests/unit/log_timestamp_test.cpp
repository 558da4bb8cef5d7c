/*
 * Checks the UTC text that logging::formatTimestamp gives a time, from years before zero to both
 * ends of the 64-bit seconds range. One table passes whole seconds and a nanosecond fraction
 * apart, so it can state times that no single nanosecond count could hold. The other passes one
 * nanosecond time point and pins the rounding direction before 1970. Both compare complete
 * strings, so padding, sign and the closing Z are covered too.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace std::chrono;

// Inputs come from the standard calendar types, so the expected dates do not
// depend on the day arithmetic under test.
sys_seconds at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    // Days plus hours, minutes and seconds add up to a time point counted in seconds, so the sum
    // becomes sys_seconds without a cast.
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(Timestamp, Table) {
    struct Case {
        sys_seconds seconds;
        // Digits below the millisecond are cut, not rounded: 999'600'000 ns prints as .999 and
        // must not carry into the next year.
        nanoseconds fraction;
        const char* expected;
    } cases[] = {
        {at(2025, 1, 2, 3, 4, 5), nanoseconds(999'000), "2025-01-02T03:04:05.000Z"},
        {at(2025, 12, 31, 23, 59, 59), nanoseconds(999'600'000), "2025-12-31T23:59:59.999Z"},
        {at(2025, 3, 7, 9, 5, 2), nanoseconds(42'900'000), "2025-03-07T09:05:02.042Z"},
        {sys_seconds(), nanoseconds(0), "1970-01-01T00:00:00.000Z"},
        {at(2000, 2, 29, 12), nanoseconds(1'000'000), "2000-02-29T12:00:00.001Z"},
        {at(2100, 3, 1), nanoseconds(0), "2100-03-01T00:00:00.000Z"},
        {at(1969, 7, 20, 20, 17, 40), nanoseconds(0), "1969-07-20T20:17:40.000Z"},
        {at(10000, 1, 1), nanoseconds(0), "10000-01-01T00:00:00.000Z"},
        {at(32767, 12, 31, 23, 59, 59), nanoseconds(0), "32767-12-31T23:59:59.000Z"},
        {at(0, 2, 29), nanoseconds(0), "0000-02-29T00:00:00.000Z"},
        {at(-1, 12, 31, 23, 59, 59), nanoseconds(500'000'000), "-0001-12-31T23:59:59.500Z"},
        {at(-10000, 1, 1), nanoseconds(0), "-10000-01-01T00:00:00.000Z"},
        // A fraction outside one second carries into the seconds.
        {at(2025, 12, 31, 23, 59, 59), nanoseconds(1'000'000'000), "2026-01-01T00:00:00.000Z"},
        {sys_seconds(), nanoseconds(-1), "1969-12-31T23:59:59.999Z"},
        // The ends of the 64-bit range, also with a carry past them.
        {sys_seconds(seconds(INT64_MAX)), nanoseconds(999'999'999), "292277026596-12-04T15:30:07.999Z"},
        {sys_seconds(seconds(INT64_MAX)), nanoseconds(INT64_MAX), "292277026889-03-15T15:17:23.854Z"},
        {sys_seconds(seconds(INT64_MIN)), nanoseconds(0), "-292277022657-01-27T08:29:52.000Z"},
        {sys_seconds(seconds(INT64_MIN)), nanoseconds(-1), "-292277022657-01-27T08:29:51.999Z"},
        {sys_seconds(seconds(INT64_MIN)), nanoseconds(INT64_MIN), "-292277022950-10-18T08:42:35.145Z"},
    };
    for (const auto& c : cases) {
        // In the row with INT64_MAX twice, the fraction alone is worth 9'223'372'036 s and .854,
        // so adding it to the seconds in 64 bits would overflow.
        EXPECT_EQ(logging::formatTimestamp(c.seconds, c.fraction), c.expected);
    }
}

// One nanosecond before the epoch belongs to second -1 with a fraction of 999'999'999 ns. Division
// that truncates toward zero would put it in second 0 of 1970 instead.
TEST(Timestamp, NanosecondTimeFloorsBeforeTheEpoch) {
    struct Case {
        nanoseconds sinceEpoch;
        const char* expected;
    } cases[] = {
        {nanoseconds(-1), "1969-12-31T23:59:59.999Z"},
        {milliseconds(-500), "1969-12-31T23:59:59.500Z"},
        {seconds(-86400) - nanoseconds(1), "1969-12-30T23:59:59.999Z"},
        {seconds(-86400), "1969-12-31T00:00:00.000Z"},
        {nanoseconds(1'735'787'045'000'999'999), "2025-01-02T03:04:05.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logging::formatTimestamp(sys_time<nanoseconds>(c.sinceEpoch)), c.expected) << c.sinceEpoch.count();
    }
}

}  // namespace
