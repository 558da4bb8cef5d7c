// HTTP dates, read and written. Layout: the date text, then a Unix time
// (little-endian) and, last, one byte choosing how that time is drawn:
// anywhere in 64 bits, within the years 0000-9999, or next to either end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/date.hpp"

namespace {

constexpr std::int64_t firstFourDigitSecond = -62167219200;  // 0000-01-01 00:00:00
constexpr std::int64_t lastFourDigitSecond = 253402300799;   // 9999-12-31 23:59:59
constexpr std::string_view weekdays = "SunMonTueWedThuFriSat";

std::int64_t drawTime(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegral<std::uint8_t>() % 3) {
        case 0: return static_cast<std::int64_t>(in.ConsumeIntegral<std::uint64_t>());  // no bytes: 0
        case 1: return in.ConsumeIntegralInRange(firstFourDigitSecond, lastFourDigitSecond);
        default: {
            const auto offset = in.ConsumeIntegralInRange<std::int64_t>(0, 1 << 20);
            return in.ConsumeBool() ? INT64_MIN + offset : INT64_MAX - offset;
        }
    }
}

std::size_t weekdayIndex(const std::string& date) {
    const std::size_t at = weekdays.find(date.substr(0, 3));
    CHECK(at != std::string_view::npos && at % 3 == 0, "formatHttpDate wrote the weekday of " + fuzz::shown(date));
    return at / 3;
}

void checkFormat(std::int64_t t) {
    const std::string date = http::formatHttpDate(t);
    const std::string context = "formatHttpDate of " + std::to_string(t) + " gave " + fuzz::shown(date);
    CHECK(date.size() >= 29 && date.substr(3, 2) == ", " && date.ends_with(" GMT"), context);
    const std::size_t weekday = weekdayIndex(date);
    if (t < firstFourDigitSecond || t > lastFourDigitSecond) return;

    CHECK(date.size() == 29, context);
    const auto back = http::parseHttpDate(date);
    CHECK(back == t, context + ", which reads back as " + (back ? std::to_string(*back) : std::string("nothing")));
    if (t <= lastFourDigitSecond - 86400) {
        CHECK(weekdayIndex(http::formatHttpDate(t + 86400)) == (weekday + 1) % 7, context + ": the next day is no weekday later");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    checkFormat(drawTime(in));

    const std::string text = in.ConsumeRemainingBytesAsString();
    const auto t = http::parseHttpDate(text);
    if (!t) return 0;
    const std::string context = "parseHttpDate of " + fuzz::shown(text) + " gave " + std::to_string(*t);
    CHECK(*t >= firstFourDigitSecond && *t <= lastFourDigitSecond, context);
    checkFormat(*t);
    // An IMF-fixdate is written back as it came, but for the weekday, which is not checked.
    const std::string written = http::formatHttpDate(*t);
    if (text.size() == 29 && text[3] == ',') {
        CHECK(written.substr(3) == text.substr(3), context + ", written as " + fuzz::shown(written));
    }
    return 0;
}
