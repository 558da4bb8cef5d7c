#pragma once
// Calendar arithmetic on Unix day counts (proleptic Gregorian, UTC), for any
// 64-bit day count, far wider than std::chrono::year. Used for the log's
// timestamps and for HTTP dates alike.
#include <cstdint>

namespace text {

// Floor division and modulo, so that times before 1970 land on the right day.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
constexpr std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

inline constexpr std::int64_t secondsPerDay = 86400;

struct CivilDate {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

// Days since 1970-01-01 to a date, and back.
CivilDate civilFromDays(std::int64_t days);
std::int64_t daysFromCivil(std::int64_t year, int month, int day);

}  // namespace text
