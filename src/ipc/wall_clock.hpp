#pragma once
// Readings of the wall clock as Unix times, for timestamps and ids.
#include <cstdint>

namespace ipc {

std::int64_t unixNanosNow();
// Whole milliseconds, rounded down.
std::int64_t unixMillisNow();
// Whole seconds, rounded down.
std::int64_t unixSecondsNow();

}  // namespace ipc
