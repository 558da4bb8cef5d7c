#pragma once
// The UTC timestamp at the start of every log line.
#include <chrono>
#include <string>

namespace logging {

// "YYYY-MM-DDTHH:MM:SS.mmmZ": milliseconds truncated, never rounded; years
// above 9999 with all their digits, years below 0 as "-" and at least four
// digits. Pure arithmetic, so the machine's time zone plays no part.
std::string formatTimestamp(std::chrono::sys_seconds seconds, std::chrono::nanoseconds fraction);
std::string formatTimestamp(std::chrono::sys_time<std::chrono::nanoseconds> time);

}  // namespace logging
