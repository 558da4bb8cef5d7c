#include "log/log.hpp"

#include <cstdint>
#include <utility>

#include "log/line_queue.hpp"
#include "text/ascii.hpp"
#include "text/civil_date.hpp"

namespace logging {

std::string formatServerLine(std::string_view localDateTime, std::string_view message) {
    std::string line;
    line.reserve(localDateTime.size() + message.size() + 2);
    line += localDateTime;
    line += ' ';
    // Its messages can carry a request's path or an exception's text: one
    // line, whatever they hold.
    appendEscaped(line, message);
    line += '\n';
    return line;
}

void serverLine(std::string_view message) { enqueueStderr(formatServerLine(platform::localDateTime(), message)); }

namespace {

constexpr std::size_t stderrQueueBound = std::size_t{1} << 20;

LineQueue& stderrQueue() {
    // Never destroyed, and its writer never joined: a line logged while the
    // process ends (from a static destructor, or another thread) still finds
    // the queue, and the writer may be blocked in a write that never returns.
    static LineQueue* const queue = new LineQueue(
        stderrQueueBound, [](std::string_view bytes) { platform::writeStderr(bytes); },
        [](std::uint64_t dropped) {
            return droppedLinesNote(
                std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), dropped);
        });
    return *queue;
}

}  // namespace

void enqueueStderr(std::string bytes) { stderrQueue().push(std::move(bytes)); }

bool flushStderr(std::chrono::milliseconds limit) {
    return stderrQueue().flushUntil(std::chrono::steady_clock::now() + limit);
}

std::string droppedLinesNote(std::chrono::sys_time<std::chrono::nanoseconds> time, std::uint64_t dropped) {
    return formatLine(time, "[helper] log: %d lines dropped while standard error was full", dropped);
}

namespace {

using text::appendPadded;
using text::CivilDate;
using text::civilFromDays;
using text::DaySecond;
using text::floorDiv;
using text::floorMod;
using text::secondsPerDay;
using text::splitUnixSeconds;

}  // namespace

std::string formatTimestamp(std::chrono::sys_seconds seconds, std::chrono::nanoseconds fraction) {
    constexpr std::int64_t nanosPerSecond = 1'000'000'000;
    // Seconds and the fraction's carry are split into days apiece and only
    // then added, so no sum leaves the 64-bit range at either end.
    const std::int64_t nanos = floorMod(fraction.count(), nanosPerSecond);
    const DaySecond whole = splitUnixSeconds(seconds.time_since_epoch().count());
    const DaySecond carry = splitUnixSeconds(floorDiv(fraction.count(), nanosPerSecond));
    std::int64_t days = whole.days + carry.days;
    std::int64_t secondOfDay = whole.secondOfDay + carry.secondOfDay;
    if (secondOfDay >= secondsPerDay) {
        secondOfDay -= secondsPerDay;
        ++days;
    }
    const CivilDate date = civilFromDays(days);

    std::string out;
    out.reserve(32);
    appendPadded(out, date.year, 4);
    out += '-';
    appendPadded(out, date.month, 2);
    out += '-';
    appendPadded(out, date.day, 2);
    out += 'T';
    appendPadded(out, secondOfDay / 3600, 2);
    out += ':';
    appendPadded(out, secondOfDay / 60 % 60, 2);
    out += ':';
    appendPadded(out, secondOfDay % 60, 2);
    out += '.';
    appendPadded(out, nanos / 1'000'000, 3);
    out += 'Z';
    return out;
}

std::string formatTimestamp(std::chrono::sys_time<std::chrono::nanoseconds> time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    return formatTimestamp(seconds, time - seconds);
}

}  // namespace logging
