/*
 * Splits a time into days and a second of the day, turns the days into a calendar date and appends
 * the fields in order. The splits round down, so times before 1970 take the same path as later
 * ones. The overload for a single time point separates whole seconds from the rest and calls the
 * other.
 */
#include "log/timestamp.hpp"

#include <charconv>
#include <cstdint>

namespace logging {
namespace {

// Plain division truncates toward zero: second -1 would land on day 0, while this gives day -1 and
// leaves second 86399.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, for any 64-bit day
// count that sys_seconds can yield (far wider than std::chrono::year).
CivilDate civilFromDays(std::int64_t days) {
    const std::int64_t z = days + 719468;  // shift the epoch to 0000-03-01
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t dayOfEra = z - era * 146097;
    // Day 0 has era 4 and dayOfEra 135080, hence yearOfEra 369 and dayOfYear 306; that is
    // monthFromMarch 10, day 1, so January of 369 + 1600 + 1 = 1970.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<unsigned>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    // January and February close a year counted from March, so they belong to the next calendar
    // year.
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

void appendPadded(std::string& out, std::uint64_t value, std::size_t width) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    if (length < width) out.append(width - length, '0');
    out.append(digits, length);
}

}  // namespace

std::string formatTimestamp(std::chrono::sys_seconds seconds, std::chrono::nanoseconds fraction) {
    constexpr std::int64_t nanosPerSecond = 1'000'000'000;
    std::int64_t unixSeconds = seconds.time_since_epoch().count();
    std::int64_t nanos = fraction.count();
    // A fraction below zero or past one second moves into the seconds: -1 ns carries -1 and leaves
    // 999999999, printed as .999.
    const std::int64_t carry = floorDiv(nanos, nanosPerSecond);
    unixSeconds += carry;
    nanos -= carry * nanosPerSecond;

    const std::int64_t days = floorDiv(unixSeconds, 86400);
    const std::int64_t secondOfDay = unixSeconds - days * 86400;
    const CivilDate date = civilFromDays(days);

    std::string out;
    out.reserve(32);
    if (date.year < 0) out += '-';
    // The sign is already out, so the width counts digits alone: year -5 becomes -0005.
    appendPadded(out, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
    out += '-';
    appendPadded(out, date.month, 2);
    out += '-';
    appendPadded(out, date.day, 2);
    out += 'T';
    appendPadded(out, static_cast<std::uint64_t>(secondOfDay / 3600), 2);
    out += ':';
    appendPadded(out, static_cast<std::uint64_t>(secondOfDay / 60 % 60), 2);
    out += ':';
    appendPadded(out, static_cast<std::uint64_t>(secondOfDay % 60), 2);
    out += '.';
    appendPadded(out, static_cast<std::uint64_t>(nanos / 1'000'000), 3);
    out += 'Z';
    return out;
}

std::string formatTimestamp(std::chrono::sys_time<std::chrono::nanoseconds> time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    return formatTimestamp(seconds, time - seconds);
}

}  // namespace logging
