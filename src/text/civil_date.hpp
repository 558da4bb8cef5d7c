#pragma once
// Calendar arithmetic on Unix day counts (proleptic Gregorian, UTC), for any
// 64-bit day count, far wider than std::chrono::year. Used for the log's
// timestamps and for HTTP dates alike.
#include <cstdint>

namespace text {

// Floor division and modulo, so that times before 1970 land on the right day.
// Neither overflows, whatever a, for a b other than 0 and -1.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
constexpr std::int64_t floorMod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

inline constexpr std::int64_t secondsPerDay = 86400;

// A Unix time split into whole days since 1970-01-01 and the second of that
// day (0..86399), without forming days * 86400, which leaves the 64-bit
// range within a day of either end.
struct DaySecond {
    std::int64_t days;
    std::int64_t secondOfDay;
};
constexpr DaySecond splitUnixSeconds(std::int64_t unixSeconds) {
    return {floorDiv(unixSeconds, secondsPerDay), floorMod(unixSeconds, secondsPerDay)};
}

struct CivilDate {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

// Days since 1970-01-01 to a date, and back. daysFromCivil takes years of
// up to about 15 digits either way, so that the day count fits.
CivilDate civilFromDays(std::int64_t days);
std::int64_t daysFromCivil(std::int64_t year, int month, int day);

}  // namespace text
