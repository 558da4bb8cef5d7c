/*
 * Pins how the conditional request headers decide between sending a file, answering that it is
 * unchanged, and refusing the request, and whether a Range header is then honoured. Each row
 * builds a request, passes it with a made-up file record to checkPreconditions, and compares both
 * parts of the decision. No file is opened: only the record's modification time varies. The second
 * test covers records whose time counts as missing, and calls notModifiedSince directly as well.
 */
#include <gtest/gtest.h>

#include "endpoints/static_files_preconditions.hpp"
#include "endpoints_fake_writer.hpp"

namespace {

using endpoints::PreconditionOutcome;
using endpoints_test::makeRequest;

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t modTime = 784111777;
// The three dates lie one second apart around modTime, so an off-by-one comparison in either
// direction changes the outcome of some row.
constexpr const char* atMod = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* after = "Sun, 06 Nov 1994 08:49:38 GMT";

// Sets hasModTime even for zero seconds, which lets a test tell a time of zero from a record that
// has no time at all.
platform::FileInfo fileModifiedAt(std::int64_t seconds, std::int32_t nanos = 0) {
    platform::FileInfo info;
    info.size = 100;
    info.hasModTime = true;
    info.modSeconds = seconds;
    info.modNanos = nanos;
    return info;
}

struct Case {
    const char* what;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    PreconditionOutcome outcome;
    // True only in rows that send Range: an If-Range header alone asks for nothing.
    bool honourRange;
};

// If-Match is decided before If-Unmodified-Since, and If-None-Match before If-Modified-Since; when
// the first of a pair is present, the second is not consulted, even if the first holds garbage. No
// tag matches in these rows, so a listed tag fails If-Match and lets If-None-Match proceed. A date
// that cannot be parsed is ignored.
TEST(Preconditions, Table) {
    const auto ok = PreconditionOutcome::proceed, nm = PreconditionOutcome::notModified,
               pf = PreconditionOutcome::preconditionFailed;
    // A tag list is read from the left and stops at the first item that is not a tag: "\"a\", *"
    // reaches the star, "abc, *" does not and fails. A matching If-None-Match gives notModified
    // for GET and HEAD but preconditionFailed for POST.
    const Case cases[] = {
        {"nothing", "GET", {}, ok, false},
        {"range alone", "GET", {{"Range", "bytes=0-1"}}, ok, true},

        {"if-match star", "GET", {{"If-Match", "*"}}, ok, false},
        {"if-match star after a tag", "GET", {{"If-Match", "\"a\", *"}}, ok, false},
        {"if-match tag", "GET", {{"If-Match", "\"abc\""}}, pf, false},
        {"if-match weak tag", "PUT", {{"If-Match", "W/\"abc\""}}, pf, false},
        {"if-match garbage before star", "GET", {{"If-Match", "abc, *"}}, pf, false},
        // A quote later in the item does not make it a tag.
        {"if-match garbage ending in a quote before star", "GET", {{"If-Match", "a\", *"}}, pf, false},
        {"if-match star beats unmodified-since", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, ok, false},

        {"unmodified-since at", "GET", {{"If-Unmodified-Since", atMod}}, ok, false},
        {"unmodified-since after", "GET", {{"If-Unmodified-Since", after}}, ok, false},
        {"unmodified-since before", "POST", {{"If-Unmodified-Since", before}}, pf, false},
        {"unmodified-since unparsable", "GET", {{"If-Unmodified-Since", "yesterday"}}, ok, false},

        {"none-match star get", "GET", {{"If-None-Match", "*"}}, nm, false},
        {"none-match star head", "HEAD", {{"If-None-Match", "*"}}, nm, false},
        {"none-match star post", "POST", {{"If-None-Match", "*"}}, pf, false},
        {"none-match tags skip modified-since", "GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", atMod}}, ok,
         false},
        {"none-match garbage skips modified-since", "GET", {{"If-None-Match", "x"}, {"If-Modified-Since", after}}, ok,
         false},

        {"modified-since at", "GET", {{"If-Modified-Since", atMod}}, nm, false},
        {"modified-since after", "HEAD", {{"If-Modified-Since", after}}, nm, false},
        {"modified-since before", "GET", {{"If-Modified-Since", before}}, ok, false},
        {"modified-since post", "POST", {{"If-Modified-Since", atMod}}, ok, false},
        {"modified-since unparsable", "GET", {{"If-Modified-Since", "not a date"}}, ok, false},
        {"modified-since rfc850", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, nm, false},
        {"modified-since asctime", "GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, nm, false},

        {"if-range date equal", "GET", {{"Range", "bytes=0-1"}, {"If-Range", atMod}}, ok, true},
        {"if-range date older", "GET", {{"Range", "bytes=0-1"}, {"If-Range", before}}, ok, false},
        {"if-range date newer", "HEAD", {{"Range", "bytes=0-1"}, {"If-Range", after}}, ok, false},
        {"if-range tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, ok, false},
        {"if-range garbage", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "garbage"}}, ok, false},
        {"if-range ignored for post", "POST", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, ok, true},
        {"if-range without range", "GET", {{"If-Range", atMod}}, ok, false},
    };
    // The file stands at 784111777.6 seconds. A comparison that kept the fraction would find it
    // newer than atMod, and the "modified-since at" row would proceed instead of giving
    // notModified.
    for (const auto& c : cases) {
        http::Request r = makeRequest(c.method, "/f");
        for (const auto& [name, value] : c.headers) r.headers.add(name, value);
        // A fraction of a second on the file changes nothing: dates are whole seconds.
        const auto d = endpoints::checkPreconditions(r, fileModifiedAt(modTime, 600000000));
        // Cast to int so that a failure prints plain numbers.
        EXPECT_EQ(static_cast<int>(d.outcome), static_cast<int>(c.outcome)) << c.what;
        EXPECT_EQ(d.honourRange, c.honourRange) << c.what;
    }
}

TEST(Preconditions, DatesIgnoredWithoutModificationTime) {
    // Two ways to have no usable time: a default record, and one that claims a time of exactly
    // zero. Were zero compared as a date, it would lie before atMod and give notModified.
    for (const platform::FileInfo& info : {platform::FileInfo{}, fileModifiedAt(0, 0)}) {
        http::Request r = makeRequest("GET", "/f", {{"If-Modified-Since", atMod}, {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
        const auto d = endpoints::checkPreconditions(r, info);
        EXPECT_EQ(static_cast<int>(d.outcome), static_cast<int>(PreconditionOutcome::proceed));
        EXPECT_FALSE(endpoints::notModifiedSince(r, info));
    }
    // Just after the epoch counts as set.
    http::Request r = makeRequest("GET", "/f", {{"If-Modified-Since", atMod}});
    // One nanosecond is enough to count as set; in whole seconds the file is then at zero, well
    // before atMod, hence unchanged.
    EXPECT_TRUE(endpoints::notModifiedSince(r, fileModifiedAt(0, 1)));
    // If-Range needs a time to compare with.
    http::Request ranged = makeRequest("GET", "/f", {{"Range", "bytes=0-1"}, {"If-Range", atMod}});
    // With nothing to compare, the If-Range condition fails and the range is dropped, though the
    // request itself still carries one.
    EXPECT_FALSE(endpoints::checkPreconditions(ranged, platform::FileInfo{}).honourRange);
}

}  // namespace
