#pragma once
// HTTP dates: IMF-fixdate out; IMF-fixdate, RFC 850 and asctime in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given Unix time in seconds (UTC).
std::string formatHttpDate(std::int64_t unixSeconds);
// Unix seconds of a date in any of the three HTTP forms, or nothing.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace http
