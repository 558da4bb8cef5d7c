#include "http/date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace {

TEST(HttpDate, FormatsImfFixdate) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},    // leap day of a 400-year
        {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},   // 2100 has no leap day
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},           // before the epoch
        {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},  // year 0 is a leap year
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {-62167219201, "Fri, 31 Dec -0001 23:59:59 GMT"},
        // Within a day of either end of the 64-bit range.
        {INT64_MIN, "Sun, 27 Jan -292277022657 08:29:52 GMT"},
        {INT64_MIN + 86399, "Mon, 28 Jan -292277022657 08:29:51 GMT"},
        {INT64_MAX - 86400, "Sat, 03 Dec 292277026596 15:30:07 GMT"},
        {INT64_MAX, "Sun, 04 Dec 292277026596 15:30:07 GMT"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::formatHttpDate(c.seconds), c.text) << c.seconds;
}

// Each thread keeps the last text it made: a thread's first date is made,
// whatever it is, the epoch included.
TEST(HttpDate, AThreadsFirstDateIsMade) {
    for (const std::int64_t seconds : {std::int64_t{0}, std::int64_t{784111777}}) {
        std::string made;
        std::thread([&] { made = http::formatHttpDate(seconds); }).join();
        EXPECT_EQ(made, seconds == 0 ? "Thu, 01 Jan 1970 00:00:00 GMT" : "Sun, 06 Nov 1994 08:49:37 GMT");
    }
}

// Every fifth day of the years 0..9999 against the standard library's
// calendar (a step prime to 7 meets every weekday and many leap days), and
// each formatted date read back to the same instant.
TEST(HttpDate, MatchesCalendarAndRoundTripsAcrossYears0To9999) {
    using namespace std::chrono;
    static const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_days first = year{0} / January / 1;
    const sys_days last = year{9999} / December / 31;
    int failures = 0;
    for (sys_days d = first; d <= last && failures < 5; d += days{5}) {
        // A different time of day on each day, so that all fields move.
        const std::int64_t dayNumber = d.time_since_epoch().count();
        const std::int64_t sod = ((dayNumber * 7919) % 86400 + 86400) % 86400;
        const std::int64_t t = dayNumber * 86400 + sod;
        const year_month_day ymd{d};
        char expected[40];
        std::snprintf(expected, sizeof expected, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                      weekdays[weekday{d}.c_encoding()], static_cast<unsigned>(ymd.day()),
                      months[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                      static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                      static_cast<int>(sod % 60));
        const std::string formatted = http::formatHttpDate(t);
        if (formatted != expected) {
            ADD_FAILURE() << t << ": " << formatted << " != " << expected;
            ++failures;
        }
        const auto parsed = http::parseHttpDate(formatted);
        if (parsed != t) {
            ADD_FAILURE() << formatted << " read back as " << parsed.value_or(-1);
            ++failures;
        }
    }
}

TEST(HttpDate, ParsesTheThreeForms) {
    struct Case {
        const char* text;
        std::int64_t seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Wed Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
        {"Sun Nov 06 08:49:37 1994", 784111777},  // two digits are allowed too
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Tue Feb 29 00:00:00 2000", 951782400},
        {"Tuesday, 29-Feb-00 00:00:00 GMT", 951782400},  // 00 is 2000
        {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},  // 68 is 2068
        {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},  // 69 is 1969
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        // The weekday must be a real name but need not fit the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Friday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sat Nov  6 08:49:37 1994", 784111777},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::parseHttpDate(c.text), std::optional<std::int64_t>(c.seconds)) << c.text;
    }
}

TEST(HttpDate, RejectsAnythingOutsideTheExactForms) {
    const char* bad[] = {
        "",
        "Sun, 06 Nov 1994 08:49:37 GMT ",   // trailing blank
        " Sun, 06 Nov 1994 08:49:37 GMT",   // leading blank
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37 +0000",
        "Sun, 06 Nov 1994 08:49:37",
        "Sun, 6 Nov 1994 08:49:37 GMT",     // day needs two digits
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Sun, 06 Nov 1994 8:49:37 GMT",
        "Sun, 06 nov 1994 08:49:37 GMT",    // names are case-sensitive
        "sun, 06 Nov 1994 08:49:37 GMT",
        "Sux, 06 Nov 1994 08:49:37 GMT",    // not a weekday
        "Sunday, 06 Nov 1994 08:49:37 GMT", // long weekday in the short form
        "Sun, 06-Nov-94 08:49:37 GMT",      // short weekday in the RFC 850 form
        "Sunday, 06-Nov-1994 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 UTC",
        "Sun Nov 6 08:49:37 1994",          // asctime pads the day to two places
        "Sun Nov  6 08:49:37 94",
        "Sun Nov  6 08:49:37 1994 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",    // field ranges
        "Sun, 06 Nov 1994 23:60:00 GMT",
        "Sun, 06 Nov 1994 23:59:60 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 32 Oct 1994 08:49:37 GMT",
        "Sun, 31 Nov 1994 08:49:37 GMT",
        "Thu, 29 Feb 2001 00:00:00 GMT",    // no leap day
        "Thu, 29 Feb 1900 00:00:00 GMT",
        "Thu Feb 29 00:00:00 2100",
        "Sun, 06 Nox 1994 08:49:37 GMT",
        "Sun, 06 Nov 19a4 08:49:37 GMT",
        "Sun, 06 Nov -994 08:49:37 GMT",
    };
    for (const char* text : bad) EXPECT_FALSE(http::parseHttpDate(text).has_value()) << text;
}

}  // namespace
