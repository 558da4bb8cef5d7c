#pragma once
// The diagnostic log: one timestamped line per call on standard error.
// Callers write logging::logf, since logf also names a <cmath> function.
#include <chrono>
#include <string>
#include <string_view>

#include "log/format.hpp"
#include "platform/platform.hpp"

namespace logging {

// The UTC timestamp at the start of every log line:
// "YYYY-MM-DDTHH:MM:SS.mmmZ": milliseconds truncated, never rounded; years
// above 9999 with all their digits, years below 0 as "-" and at least four
// digits. Pure arithmetic, so the machine's time zone plays no part.
std::string formatTimestamp(std::chrono::sys_seconds seconds, std::chrono::nanoseconds fraction);
std::string formatTimestamp(std::chrono::sys_time<std::chrono::nanoseconds> time);

// Exactly the bytes logf writes for a call at the given time:
// timestamp, one blank, the message, a line feed.
template <class... Args>
std::string formatLine(std::chrono::sys_time<std::chrono::nanoseconds> time, FormatString<Args...> format,
                       const Args&... args) {
    std::string line = formatTimestamp(time);
    line += ' ';
    line += formatMessage<Args...>(format, args...);
    line += '\n';
    return line;
}

// Builds the whole line first and hands it over in one write, which the
// platform makes under the standard-error lock, so lines never interleave.
template <class... Args>
void logf(FormatString<Args...> format, const Args&... args) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    platform::writeStderr(formatLine<Args...>(now, format, args...));
}

// The HTTP server's own report line: local date and time, a blank, the
// message, escaped as logf escapes its texts. Not a logf line, so it carries
// neither the UTC stamp nor the tag.
std::string formatServerLine(std::string_view localDateTime, std::string_view message);
void serverLine(std::string_view message);

}  // namespace logging
