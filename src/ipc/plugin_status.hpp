#pragma once
// Everything /status reports, as one record: read with the three looks in
// their fixed order, compared for what a watcher of the plugin would call a
// change, and timed for the moment the heartbeat goes stale.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ipc/plugin_state.hpp"

namespace ipc {

struct PluginStatus {
    AliveResult alive;
    bool closeRequested = false;
    heartbeatExtras extras;
};

// Liveness, then the close marker, then the settings: three separate looks.
PluginStatus readPluginStatus(const std::string& ipcDir);
PluginStatus readPluginStatus(const PluginFiles& files);

// True when the two would give different /status bodies in anything but
// the heartbeat's age, which changes on every reading.
bool differsBeyondAge(const PluginStatus& a, const PluginStatus& b);

// The longest wait for a live heartbeat to turn stale: a heartbeat further
// ahead of the clock (a wrong unit, a wrapped difference) is read again
// after this long instead.
inline constexpr std::int64_t longestStaleWaitMs = 3'600'000;

// How long until a live heartbeat of this age turns stale, between 1 ms and
// longestStaleWaitMs; none when the plugin is not alive, since time alone
// never makes it alive again. Any age is safe, the 64-bit extremes too.
std::optional<std::chrono::milliseconds> untilStale(const AliveResult& alive);

}  // namespace ipc
