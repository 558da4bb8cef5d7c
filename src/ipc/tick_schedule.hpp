#pragma once
// A periodic ticker on a fixed grid (start + k * period, monotonic clock)
// that keeps at most one pending tick: ticks that come due while one is
// pending are dropped, so after a slow handler there is at most one
// immediate tick, and then the ticks follow the same grid again.
#include <chrono>
#include <functional>

namespace ipc {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

struct TickDecision {
    bool handleNow = false;  // a tick is pending: handle it at once
    SteadyTime due;          // handleNow: the grid point it counts as; else: sleep until then
};

// lastDue is the grid point of the last handled tick (the start before the
// first). Everything on the grid up to now collapses into one pending tick.
TickDecision nextTick(SteadyTime start, SteadyDuration period, SteadyTime lastDue, SteadyTime now);

struct TickerClock {
    std::function<SteadyTime()> now;
    std::function<void(SteadyTime)> sleepUntil;
};

// Calls onTick for every tick, one at a time, until it returns false.
void runTicker(SteadyTime start, SteadyDuration period, const TickerClock& clock, const std::function<bool()>& onTick);

}  // namespace ipc
