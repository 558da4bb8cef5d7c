#pragma once
// The Range header: which bytes of a file a reply carries.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/error.hpp"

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

// ---- several ranges: the multipart/byteranges body -------------------------

// 60 lowercase hex digits from 30 bytes of the system's secure generator.
text::Result<std::string> makeMultipartBoundary();

// The delimiter and headers that precede the bytes of one part.
std::string multipartPartHead(std::string_view boundary, bool firstPart, const ByteRange& range,
                              std::string_view contentType, std::int64_t size);
// The closing delimiter after the last part.
std::string multipartTail(std::string_view boundary);
// The exact length of the whole body, so it can be announced up front.
std::int64_t multipartLength(const std::vector<ByteRange>& ranges, std::string_view boundary,
                             std::string_view contentType, std::int64_t size);

}  // namespace endpoints
