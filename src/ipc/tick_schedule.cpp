/*
 * Decides on ticks by asking nextTick again after every sleep, so waking early only means another
 * sleep.
 */
#include "ipc/tick_schedule.hpp"

namespace ipc {

TickDecision nextTick(SteadyTime start, SteadyDuration period, SteadyTime lastDue, SteadyTime now) {
    const SteadyTime next = lastDue + period;
    if (now < next) return {false, next};
    // The division drops the remainder: with start 0, period 10 and now 37 this is 30, and the
    // next is due at 40.
    return {true, start + (now - start) / period * period};
}

void runTicker(SteadyTime start, SteadyDuration period, const TickerClock& clock, const std::function<bool()>& onTick) {
    SteadyTime lastDue = start;
    for (;;) {
        const TickDecision d = nextTick(start, period, lastDue, clock.now());
        if (!d.handleNow) {
            clock.sleepUntil(d.due);
            continue;
        }
        lastDue = d.due;
        if (!onTick()) return;
    }
}

}  // namespace ipc
