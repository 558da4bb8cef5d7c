/*
 * Writes the readiness record once on the caller's thread, then again from a detached thread on a
 * fixed one-second grid. The ticker takes its clock and sleep as functions and keeps only the last
 * handled grid point; nextTick decides from it whether to sleep or to run the handler.
 */
#include "ipc/ready_heartbeat.hpp"

#include <chrono>
#include <thread>

#include "ipc/ipc_dir.hpp"
#include "ipc/json.hpp"
#include "platform/platform.hpp"

namespace ipc {

std::string readyRecordJson(std::int64_t unixSeconds, std::int64_t pid, std::int64_t port) {
    readyRecord r{unixSeconds * 1000, pid, port};
    return encodeJson(jsonFields(r));
}

void writeReadyHeartbeat(std::int64_t port, const std::string& ipcDir) {
    const std::string bytes = readyRecordJson(unixSecondsNow(), platform::processId(), port);
    // Ignored: nobody to tell, and the next second writes it again.
    (void)platform::writeWholeFile(ipcPath(ipcDir, "helper-ready.json"), bytes, ipcFileMode);
}

void startReadyHeartbeat(std::int64_t port, std::string ipcDir) {
    writeReadyHeartbeat(port, ipcDir);
    // The thread keeps its own copy: it outlives every caller.
    std::thread([port, ipcDir = std::move(ipcDir)] {
        const TickerClock clock{
            [] { return std::chrono::steady_clock::now(); },
            [](SteadyTime t) { std::this_thread::sleep_until(t); },
        };
        runTicker(std::chrono::steady_clock::now(), readyHeartbeatInterval, clock, [&] {
            writeReadyHeartbeat(port, ipcDir);
            return true;  // runs as long as the process does
        });
    }).detach();
}

TickDecision nextTick(SteadyTime start, SteadyDuration period, SteadyTime lastDue, SteadyTime now) {
    const SteadyTime next = lastDue + period;
    if (now < next) return {false, next};
    // Integer division rounds down to the latest grid point. With start 0 s, period 1 s, lastDue 2
    // s and now 5.4 s, the tick counts as 5 s, those at 3 s and 4 s are dropped, and the next is
    // due at 6 s.
    return {true, start + (now - start) / period * period};
}

void runTicker(SteadyTime start, SteadyDuration period, const TickerClock& clock, const std::function<bool()>& onTick) {
    SteadyTime lastDue = start;
    for (;;) {
        const TickDecision d = nextTick(start, period, lastDue, clock.now());
        if (!d.handleNow) {
            clock.sleepUntil(d.due);
            // The clock is read again after sleeping, so waking early only means another sleep.
            continue;
        }
        lastDue = d.due;
        if (!onTick()) return;
    }
}

}  // namespace ipc
