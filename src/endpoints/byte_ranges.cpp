#include "endpoints/byte_ranges.hpp"

#include <cstdint>
#include <optional>

#include "platform/platform.hpp"
#include "text/ascii.hpp"

namespace endpoints {

namespace {

using text::trimBlanks;

// A decimal number with an optional sign; nothing when it does not fit in
// 64 bits (every caller refuses negative numbers, so the one extra negative
// value does not matter).
std::optional<std::int64_t> parseDecimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    const std::optional<std::int64_t> value = text::parseDecimalDigits(s);
    if (!value) return std::nullopt;
    return negative ? -*value : *value;
}

}  // namespace

RangePlan planByteRanges(std::string_view header, std::int64_t size) {
    const RangePlan invalid{RangeOutcome::invalid, {}};
    if (header.empty()) return {};
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix)) return invalid;
    header.remove_prefix(prefix.size());

    std::vector<ByteRange> ranges;
    bool dropped = false;
    while (true) {
        const auto comma = header.find(',');
        const std::string_view item = trimBlanks(header.substr(0, comma));
        if (!item.empty()) {
            const auto dash = item.find('-');
            if (dash == std::string_view::npos) return invalid;
            const std::string_view first = trimBlanks(item.substr(0, dash));
            const std::string_view last = trimBlanks(item.substr(dash + 1));
            ByteRange range;
            if (first.empty()) {
                // "-count": the last count bytes.
                if (last.empty() || last[0] == '-') return invalid;
                const auto count = parseDecimal(last);
                if (!count || *count < 0) return invalid;
                range.length = *count < size ? *count : size;
                range.start = size - range.length;
                // The last zero bytes are no bytes at all; like a start
                // beyond the end, such an item cannot be satisfied.
                if (range.length == 0) {
                    dropped = true;
                    range.length = -1;
                }
            } else {
                const auto start = parseDecimal(first);
                if (!start || *start < 0) return invalid;
                if (*start >= size) {
                    dropped = true;
                    range.length = -1;
                } else {
                    range.start = *start;
                    if (last.empty()) {
                        range.length = size - range.start;
                    } else {
                        auto end = parseDecimal(last);
                        if (!end || range.start > *end) return invalid;
                        if (*end >= size) *end = size - 1;
                        range.length = *end - range.start + 1;
                    }
                }
            }
            if (range.length >= 0) ranges.push_back(range);
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }

    if (ranges.empty()) {
        // An empty file is sent whole, so clients that always ask for a range still get it.
        if (!dropped || size == 0) return {};
        return {RangeOutcome::unsatisfiable, {}};
    }
    // More bytes than the file holds: a confused or hostile client; send the
    // file once. Compared before adding, so files near 2^63 bytes cannot
    // overflow the sum.
    std::int64_t sum = 0;
    for (const auto& r : ranges) {
        if (r.length > size - sum) return {};
        sum += r.length;
    }
    return {RangeOutcome::partial, std::move(ranges)};
}

std::string contentRangeValue(const ByteRange& range, std::int64_t size) {
    return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
           std::to_string(size);
}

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
    std::string head = firstPart ? "--" : "\r\n--";
    head += boundary;
    head += "\r\nContent-Range: ";
    head += contentRangeValue(range, size);
    head += "\r\nContent-Type: ";
    head += contentType;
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
    const auto add = [&length](std::int64_t n) { length = n > INT64_MAX - length ? INT64_MAX : length + n; };
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        add(static_cast<std::int64_t>(multipartPartHead(boundary, i == 0, ranges[i], contentType, size).size()));
        add(ranges[i].length);
    }
    add(static_cast<std::int64_t>(multipartTail(boundary).size()));
    return length;
}

}  // namespace endpoints
