#pragma once
// The diagnostic log: one timestamped line per call on standard error,
// written by a thread of its own.
// Callers write logging::logf, since logf also names a <cmath> function.
#include <chrono>
#include <cstdint>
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

// Hands a whole write to the writer of standard error (log/line_queue.hpp)
// without waiting for it: each write leaves as one request under the
// platform's standard-error lock, in the order handed over. While standard
// error does not drain and a mebibyte waits, further writes are dropped and
// counted (see droppedLinesNote).
void enqueueStderr(std::string bytes);

// Waits, at most `limit`, until everything handed over so far has been
// written; true if it was. Called before the process ends, so that its last
// lines get out when standard error drains, and a pipe nobody reads cannot
// keep it from ending.
bool flushStderr(std::chrono::milliseconds limit);

// The line written in place of `dropped` lines, before the next that got
// through.
std::string droppedLinesNote(std::chrono::sys_time<std::chrono::nanoseconds> time, std::uint64_t dropped);

// Builds the whole line first, stamped with the time of the call, and hands
// it over in one piece, so lines never interleave.
template <class... Args>
void logf(FormatString<Args...> format, const Args&... args) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    enqueueStderr(formatLine<Args...>(now, format, args...));
}

// The HTTP server's own report line: local date and time, a blank, the
// message, escaped as logf escapes its texts. Not a logf line, so it carries
// neither the UTC stamp nor the tag.
std::string formatServerLine(std::string_view localDateTime, std::string_view message);
void serverLine(std::string_view message);

}  // namespace logging
