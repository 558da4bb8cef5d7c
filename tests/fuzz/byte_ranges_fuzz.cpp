// The Range header against a file size. Layout: the header's bytes, then the
// size (little-endian) and, last, one byte choosing how the size is drawn:
// small, just below INT64_MAX, or anywhere in [0, INT64_MAX].
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "endpoints/byte_ranges.hpp"

namespace {

using endpoints::ByteRange;
using endpoints::RangeOutcome;

constexpr std::string_view boundary = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

std::int64_t drawSize(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegral<std::uint8_t>() % 3) {
        case 0: return in.ConsumeIntegralInRange<std::int64_t>(0, 4096);
        case 1: return INT64_MAX - in.ConsumeIntegralInRange<std::int64_t>(0, 4096);
        default: return in.ConsumeIntegralInRange<std::int64_t>(0, INT64_MAX);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::int64_t fileSize = drawSize(in);
    const std::string header = in.ConsumeRemainingBytesAsString();

    const endpoints::RangePlan plan = endpoints::planByteRanges(header, fileSize);
    const std::string context = "planByteRanges of " + fuzz::shown(header) + " on " + std::to_string(fileSize) + " bytes";
    if (header.empty()) CHECK(plan.outcome == RangeOutcome::full, context);
    if (!header.empty() && !header.starts_with("bytes=")) CHECK(plan.outcome == RangeOutcome::invalid, context);
    if (plan.outcome != RangeOutcome::partial) {
        CHECK(plan.ranges.empty(), context);
        return 0;
    }

    // Every range lies inside the file, and together they are never more than the file.
    CHECK(!plan.ranges.empty(), context);
    __int128 total = 0;
    __int128 body = 0;
    for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
        const ByteRange& r = plan.ranges[i];
        const std::string where = context + ": range " + std::to_string(r.start) + "+" + std::to_string(r.length);
        CHECK(r.start >= 0 && r.length >= 1 && r.start <= fileSize - r.length, where);
        total += r.length;

        const std::string value = endpoints::contentRangeValue(r, fileSize);
        const std::string expected = "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                     "/" + std::to_string(fileSize);
        CHECK(value == expected, where + " has the Content-Range " + fuzz::shown(value));
        body += endpoints::multipartPartHead(boundary, i == 0, r, "text/plain", fileSize).size() + r.length;
    }
    CHECK(total <= fileSize, context + ": the ranges add up to more than the file");

    // The announced multipart length is the body's, wherever it can be said in 64 bits.
    body += endpoints::multipartTail(boundary).size();
    if (body <= INT64_MAX) {
        const std::int64_t announced = endpoints::multipartLength(plan.ranges, boundary, "text/plain", fileSize);
        CHECK(announced == body, context + ": multipartLength says " + std::to_string(announced));
    }
    return 0;
}
