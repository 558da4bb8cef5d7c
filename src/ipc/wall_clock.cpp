/*
 * Reads the system clock and counts whole units since the Unix epoch; floor rather than a
 * truncating cast keeps times before 1970 rounding down.
 */
#include "ipc/wall_clock.hpp"

#include <chrono>

namespace ipc {
namespace {

template <class Unit>
std::int64_t sinceEpoch() {
    return std::chrono::floor<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::int64_t unixNanosNow() { return sinceEpoch<std::chrono::nanoseconds>(); }
std::int64_t unixMillisNow() { return sinceEpoch<std::chrono::milliseconds>(); }
std::int64_t unixSecondsNow() { return sinceEpoch<std::chrono::seconds>(); }

}  // namespace ipc
