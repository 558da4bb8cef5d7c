#pragma once
// The Range header: which bytes of a file a reply carries.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace endpoints {

struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;
};

enum class RangeOutcome {
    full,           // send the whole file with 200
    partial,        // send the ranges with 206
    unsatisfiable,  // 416, no range overlaps the file
    invalid,        // 416, the header is malformed
};

struct RangePlan {
    RangeOutcome outcome = RangeOutcome::full;
    std::vector<ByteRange> ranges;  // in request order, only for partial
};

// Decides the reply for a Range value (empty: no header) on a file of the size.
RangePlan planByteRanges(std::string_view rangeHeader, std::int64_t size);

// "bytes first-last/size"
std::string contentRangeValue(const ByteRange& range, std::int64_t size);

}  // namespace endpoints
