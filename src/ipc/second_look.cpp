/*
 * Passes readable or unchanged readings on at once, and holds a new heartbeat fault until a
 * reading at least secondLookDelay later is still doubtful.
 */
#include "ipc/second_look.hpp"

#include <utility>

namespace ipc {

namespace {

bool sameHealth(const HeartbeatHealth& a, const HeartbeatHealth& b) {
    return a.kind == b.kind && a.reason == b.reason;
}

}  // namespace

SecondLook::Outcome SecondLook::take(PluginReading reading, Clock::time_point at, std::int64_t nowMs) {
    const bool doubtful =
        reading.health.kind != HeartbeatHealth::Kind::readable && !sameHealth(reading.health, told_.health);
    if (!doubtful || (doubtSince_ && at - *doubtSince_ >= secondLookDelay)) {
        doubtSince_.reset();
        told_ = reading;
        return {std::move(reading), std::nullopt};
    }
    // Later doubtful readings keep the first one's time, even if the fault changes: after a doubt
    // at 0 ms, one at 150 is held and one at 200 told.
    if (!doubtSince_) doubtSince_ = at;
    Outcome held{told_, *doubtSince_ + secondLookDelay};
    if (held.told.health.kind == HeartbeatHealth::Kind::readable) {
        held.told.status.alive = pluginAliveAt(held.told.health.tsMs, nowMs);
    }
    held.told.status.closeRequested = reading.status.closeRequested;
    return held;
}

void SecondLook::reset() {
    told_ = {};
    doubtSince_.reset();
}

}  // namespace ipc
