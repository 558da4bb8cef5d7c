/*
 * Produces the framing of a multipart/byteranges body: a random boundary, the head before each
 * part and the closing delimiter. multipartLength adds up the same pieces, so its total holds only
 * for a body sent with the same boundary, content type and range order.
 */
#include "endpoints/byte_ranges_multipart.hpp"

#include <cstdint>

#include "platform/platform.hpp"
#include "text/ascii.hpp"

namespace endpoints {

text::Result<std::string> makeMultipartBoundary() {
    unsigned char bytes[30];
    if (auto err = platform::secureRandom(bytes, sizeof bytes)) {
        return {{}, text::Error("multipart boundary: " + err.message())};
    }
    std::string boundary;
    boundary.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        text::appendHex(boundary, b, 2);
    }
    return {std::move(boundary), {}};
}

std::string multipartPartHead(std::string_view boundary, bool firstPart, const ByteRange& range,
                              std::string_view contentType, std::int64_t size) {
    // The leading line break ends the previous part's bytes; the first part has none before it.
    std::string head = firstPart ? "--" : "\r\n--";
    head += boundary;
    head += "\r\nContent-Range: ";
    head += contentRangeValue(range, size);
    head += "\r\nContent-Type: ";
    head += contentType;
    // The blank line separates the part's headers from its bytes.
    head += "\r\n\r\n";
    return head;
}

std::string multipartTail(std::string_view boundary) {
    std::string tail = "\r\n--";
    tail += boundary;
    tail += "--\r\n";
    return tail;
}

std::int64_t multipartLength(const std::vector<ByteRange>& ranges, std::string_view boundary,
                             std::string_view contentType, std::int64_t size) {
    // The ranges add up to at most the size, but the part heads come on top:
    // for a file near 2^63 bytes the total saturates instead of overflowing.
    std::int64_t length = 0;
    // Compares by subtraction, so the test itself cannot overflow: with length 10 below INT64_MAX,
    // adding 50 gives INT64_MAX.
    const auto add = [&length](std::int64_t n) { length = n > INT64_MAX - length ? INT64_MAX : length + n; };
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        add(static_cast<std::int64_t>(multipartPartHead(boundary, i == 0, ranges[i], contentType, size).size()));
        add(ranges[i].length);
    }
    add(static_cast<std::int64_t>(multipartTail(boundary).size()));
    return length;
}

}  // namespace endpoints
