#pragma once
// The multipart/byteranges body of a reply with several ranges.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/byte_ranges.hpp"
#include "text/error.hpp"

namespace endpoints {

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
