#pragma once
// The readiness file helper-ready.json, rewritten every second so the plugin
// can tell that the helper runs, under which process id and on which port.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "ipc/json.hpp"

namespace ipc {

// helper-ready.json
struct readyRecord {
    std::int64_t TsMs = 0;
    std::int64_t Pid = 0;
    std::int64_t Port = 0;
};

inline std::array<FieldBinding, 3> jsonFields(readyRecord& r) {
    return {{{"ts_ms", &r.TsMs}, {"pid", &r.Pid}, {"port", &r.Port}}};
}

inline constexpr auto readyHeartbeatInterval = std::chrono::seconds(1);

// {"ts_ms":...,"pid":...,"port":...} with ts_ms = whole seconds * 1000.
std::string readyRecordJson(std::int64_t unixSeconds, std::int64_t pid, std::int64_t port);

// One write of the readiness file in ipcDir, in place. Failures are
// ignored: the next tick simply tries again.
void writeReadyHeartbeat(std::int64_t port, const std::string& ipcDir);

// Writes once on the calling thread, then starts the one background thread
// that rewrites the file every second for the life of the process.
void startReadyHeartbeat(std::int64_t port, std::string ipcDir);

// ---- the ticker behind it: a fixed grid (start + k * period, monotonic
// clock) that keeps at most one pending tick. Ticks that come due while one
// is pending are dropped, so after a slow handler there is at most one
// immediate tick, and then the ticks follow the same grid again.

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
