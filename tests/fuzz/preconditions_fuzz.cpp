// Conditional request headers against a file's modification time. Layout:
// text lines (the method, then "Name: value" headers), then the modification
// time in seconds (little-endian) and, last, one byte of flags: bit 0 the file
// has a time, bit 1 the time has a fraction, bit 2 the time is taken from the
// first date header instead, moved by the low bits of the drawn number.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "endpoints/static_files_preconditions.hpp"
#include "http/date.hpp"

namespace {

using endpoints::PreconditionOutcome;

// Builds a request and a file time from the input, asks checkPreconditions for a decision, and
// tests it in two ways. First come rules that hold whatever the headers say, such as which
// outcomes allow a range. Then, if the time can be written as an HTTP date, small GET requests
// carry that date or the one a second earlier, where the right answer is known exactly. The order
// of this array is the order in which the entry point looks for a date to borrow.
constexpr std::string_view dateHeaders[] = {"If-Modified-Since", "If-Unmodified-Since", "If-Range"};

const char* outcomeName(PreconditionOutcome o) {
    switch (o) {
        case PreconditionOutcome::proceed: return "proceed";
        case PreconditionOutcome::notModified: return "not modified";
        case PreconditionOutcome::preconditionFailed: return "precondition failed";
    }
    return "?";
}

http::Request readRequest(std::string_view text) {
    http::Request r;
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The test for npos is needed: npos + 1 wraps to 0, nothing would be removed, and the loop
        // would not end on a last line without a newline.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (first) {
            r.method = line;
            first = false;
            continue;
        }
        const std::size_t colon = line.find(':');
        // A line without a colon is dropped. The first line never gets here, so a method may hold
        // any bytes but a newline.
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        // One space goes; a second one stays in the value.
        if (value.starts_with(' ')) value.remove_prefix(1);
        r.headers.add(line.substr(0, colon), value);
    }
    return r;
}

// The years 0000 to 9999 in seconds from 1970, both ends included, since an HTTP date has four
// digits for the year.
bool fourDigitYear(std::int64_t t) { return t >= -62167219200 && t <= 253402300799; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The provider takes integers from the end of the data, so the flags must be drawn first, then
    // the time, and the text last. A short input gives zeros and an empty text.
    const auto flags = in.ConsumeIntegral<std::uint8_t>();
    const auto drawn = static_cast<std::int64_t>(in.ConsumeIntegral<std::uint64_t>());
    const std::string text = in.ConsumeRemainingBytesAsString();
    const http::Request r = readRequest(text);

    platform::FileInfo info;
    info.hasModTime = flags & 1;
    info.modNanos = flags & 2 ? 500000000 : 0;
    info.modSeconds = drawn;
    if (flags & 4) {
        for (const std::string_view name : dateHeaders) {
            if (const auto date = http::parseHttpDate(r.headers.get(name))) {
                // The remainder is taken unsigned so that it is 0, 1 or 2, and the file is a
                // second older than the date, equal to it or a second newer. A signed remainder
                // could be negative and reach further back.
                info.modSeconds = *date + static_cast<std::int64_t>(static_cast<std::uint64_t>(drawn) % 3) - 1;
                break;
            }
        }
    }

    const endpoints::PreconditionDecision d = endpoints::checkPreconditions(r, info);
    const std::string context = "checkPreconditions of " + fuzz::shown(text) + " on a file of time " +
                                (info.hasModTime ? std::to_string(info.modSeconds) + "." + std::to_string(info.modNanos)
                                                 : std::string("unset")) +
                                " gave " + outcomeName(d.outcome) + (d.honourRange ? " with range" : "");
    const bool getOrHead = r.method == "GET" || r.method == "HEAD";
    // A header with an empty value counts as absent in these tests.
    const bool hasRange = !r.headers.get("Range").empty();
    const bool tagConditions = !r.headers.get("If-Match").empty() || !r.headers.get("If-None-Match").empty();
    // If-Range is left out because it decides only whether the range counts, not the outcome.
    const bool anyCondition = tagConditions || !r.headers.get("If-Unmodified-Since").empty() ||
                              !r.headers.get("If-Modified-Since").empty();

    CHECK(!d.honourRange || (d.outcome == PreconditionOutcome::proceed && hasRange), context);
    CHECK(d.outcome != PreconditionOutcome::notModified || getOrHead, context);
    if (!anyCondition) CHECK(d.outcome == PreconditionOutcome::proceed, context);
    if (!anyCondition && r.headers.get("If-Range").empty()) CHECK(d.honourRange == hasRange, context);
    if (!tagConditions && endpoints::isZeroModTime(info)) CHECK(d.outcome == PreconditionOutcome::proceed, context);
    if (!tagConditions && r.headers.get("If-Unmodified-Since").empty()) {
        // With tags and If-Unmodified-Since gone, only If-Modified-Since can decide, so the two
        // functions must agree in both directions.
        const bool notModified = endpoints::notModifiedSince(r, info);
        CHECK((d.outcome == PreconditionOutcome::notModified) == notModified, context);
    }

    // The file's own Last-Modified, sent back, means not modified and lets a range count.
    if (!info.hasModTime || endpoints::isZeroModTime(info) || !fourDigitYear(info.modSeconds) ||
        !fourDigitYear(info.modSeconds - 1)) {
        // The time itself is tested before the time less one, so the subtraction cannot overflow
        // at the lowest value.
        return 0;
    }
    const std::string lastModified = http::formatHttpDate(info.modSeconds);
    const std::string secondBefore = http::formatHttpDate(info.modSeconds - 1);
    // Each probe has one condition and a range, so its decision shows both the outcome and whether
    // the range counts.
    const auto decide = [&](std::string_view name, const std::string& date) {
        http::Request probe;
        probe.method = "GET";
        probe.headers.add(name, date);
        probe.headers.add("Range", "bytes=0-0");
        return endpoints::checkPreconditions(probe, info);
    };
    const std::string at = " at time " + std::to_string(info.modSeconds);
    // This must hold with a fraction too: a file at 1000.5 seconds sends the date for 1000, and
    // that date sent back still means not modified.
    CHECK(decide("If-Modified-Since", lastModified).outcome == PreconditionOutcome::notModified,
          "If-Modified-Since: " + lastModified + at);
    CHECK(decide("If-Modified-Since", secondBefore).outcome == PreconditionOutcome::proceed,
          "If-Modified-Since: " + secondBefore + at);
    CHECK(decide("If-Unmodified-Since", secondBefore).outcome == PreconditionOutcome::preconditionFailed,
          "If-Unmodified-Since: " + secondBefore + at);
    CHECK(decide("If-Range", lastModified).honourRange, "If-Range: " + lastModified + at);
    CHECK(!decide("If-Range", secondBefore).honourRange, "If-Range: " + secondBefore + at);
    return 0;
}
