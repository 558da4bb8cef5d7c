#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "endpoints/byte_ranges.hpp"
#include "endpoints_fake_writer.hpp"

namespace {

using endpoints::ByteRange;
using endpoints::RangeOutcome;

struct RangeCase {
    const char* header;
    std::int64_t size;
    RangeOutcome outcome;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // start, length
};

TEST(ByteRangePlan, Table) {
    const auto F = RangeOutcome::full, P = RangeOutcome::partial, U = RangeOutcome::unsatisfiable,
               I = RangeOutcome::invalid;
    const RangeCase cases[] = {
        {"", 100, F, {}},
        {"bytes=0-9", 100, P, {{0, 10}}},
        {"bytes=-10", 100, P, {{90, 10}}},
        {"bytes=90-", 100, P, {{90, 10}}},
        {"bytes=95-200", 100, P, {{95, 5}}},  // last byte clipped
        {"bytes=-200", 100, P, {{0, 100}}},   // count beyond the size: whole file
        {"bytes=0-0", 1, P, {{0, 1}}},
        {"bytes= 0 - 9 , , 20-29 ", 100, P, {{0, 10}, {20, 10}}},
        {"bytes=\t5-9,", 100, P, {{5, 5}}},
        {"bytes=50-59,0-9", 100, P, {{50, 10}, {0, 10}}},  // request order kept
        {"bytes=0-9,5-14", 100, P, {{0, 10}, {5, 10}}},    // overlap allowed within the size
        {"bytes=200-300,0-4", 100, P, {{0, 5}}},           // dropped item, one left
        {"bytes=+5-9", 100, P, {{5, 5}}},
        {"bytes=100-", 100, U, {}},
        {"bytes=100-5", 100, U, {}},   // dropped before its last byte is looked at
        {"bytes=200-x", 100, U, {}},
        {"bytes=-0", 100, U, {}},      // the last zero bytes are no bytes
        {"bytes=100-,-0", 100, U, {}},
        {"bytes=0-9", 0, F, {}},       // empty file: Range ignored
        {"bytes=-5", 0, F, {}},
        {"bytes=", 100, F, {}},
        {"bytes=,,", 100, F, {}},
        {"bytes=0-99,0-99", 100, F, {}},  // more than the file: sent whole once
        {"bytes=0-50,50-99", 100, F, {}},
        {"bytes=0-49,50-99", 100, P, {{0, 50}, {50, 50}}},
        {"bytes=x", 100, I, {}},
        {"Bytes=0-9", 100, I, {}},
        {"bytes 0-9", 100, I, {}},
        {"items=0-9", 100, I, {}},
        {"bytes=5", 100, I, {}},
        {"bytes=a-9", 100, I, {}},
        {"bytes=0-b", 100, I, {}},
        {"bytes=9-0", 100, I, {}},
        {"bytes=--5", 100, I, {}},
        {"bytes=-", 100, I, {}},
        {"bytes=-+", 100, I, {}},
        {"bytes=-x", 100, I, {}},  // a suffix count that is no number
        {"bytes=-+5", 100, P, {{95, 5}}},  // signed like a first position
        {"bytes=0--5", 100, I, {}},
        {"bytes=99999999999999999999-", 100, I, {}},
        {"bytes=0-99999999999999999999", 100, I, {}},
        {"bytes=0-9,x", 100, I, {}},  // one bad item spoils the header
        {"bytes=0-9, 1 0-20", 100, I, {}},
        // Files near 2^63 bytes: the sum of the lengths must not overflow.
        {"bytes=0-,0-", INT64_MAX, F, {}},
        {"bytes=-9223372036854775807,1-", INT64_MAX, F, {}},
        {"bytes=0-4611686018427387904,0-4611686018427387904", INT64_MAX, F, {}},
        {"bytes=1-,-1", INT64_MAX, P, {{1, INT64_MAX - 1}, {INT64_MAX - 1, 1}}},
        {"bytes=9223372036854775806-", INT64_MAX, P, {{INT64_MAX - 1, 1}}},
    };
    for (const auto& c : cases) {
        const auto plan = endpoints::planByteRanges(c.header, c.size);
        EXPECT_EQ(static_cast<int>(plan.outcome), static_cast<int>(c.outcome)) << c.header << " size " << c.size;
        std::vector<std::pair<std::int64_t, std::int64_t>> got;
        for (const auto& r : plan.ranges) got.emplace_back(r.start, r.length);
        EXPECT_EQ(got, c.ranges) << c.header << " size " << c.size;
    }
}

TEST(ByteRangePlan, ContentRange) {
    EXPECT_EQ(endpoints::contentRangeValue({0, 10}, 100), "bytes 0-9/100");
    EXPECT_EQ(endpoints::contentRangeValue({99, 1}, 100), "bytes 99-99/100");
}

TEST(Multipart, BoundaryIs60LowercaseHexDigitsAndFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        const auto b = endpoints::makeMultipartBoundary();
        ASSERT_FALSE(b.error) << b.error.message();
        EXPECT_TRUE(endpoints_test::isBoundary(b.value)) << b.value;
        seen.insert(b.value);
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST(Multipart, LayoutAndAnnouncedLengthMatchTheBody) {
    const std::string boundary(60, 'a');
    const std::vector<ByteRange> ranges{{0, 10}, {5, 10}, {99, 1}};
    const std::string head0 = endpoints::multipartPartHead(boundary, true, ranges[0], "text/plain; charset=utf-8", 100);
    EXPECT_EQ(head0, "--" + boundary +
                         "\r\nContent-Range: bytes 0-9/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
    const std::string head1 = endpoints::multipartPartHead(boundary, false, ranges[1], "image/png", 100);
    EXPECT_EQ(head1, "\r\n--" + boundary + "\r\nContent-Range: bytes 5-14/100\r\nContent-Type: image/png\r\n\r\n");
    EXPECT_EQ(endpoints::multipartTail(boundary), "\r\n--" + boundary + "--\r\n");

    // The announced length is the length of the body assembled from the parts.
    for (const std::string type : {"image/png", "text/plain; charset=utf-8"}) {
        std::string body;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            body += endpoints::multipartPartHead(boundary, i == 0, ranges[i], type, 100);
            body += std::string(static_cast<std::size_t>(ranges[i].length), 'x');
        }
        body += endpoints::multipartTail(boundary);
        EXPECT_EQ(endpoints::multipartLength(ranges, boundary, type, 100), static_cast<std::int64_t>(body.size()));
    }

    // Ranges that cover a file of 2^63-1 bytes leave no room for the part heads.
    const std::vector<ByteRange> huge{{0, INT64_MAX - 1}, {INT64_MAX - 1, 1}};
    EXPECT_EQ(endpoints::multipartLength(huge, boundary, "image/png", INT64_MAX), INT64_MAX);
}

}  // namespace
