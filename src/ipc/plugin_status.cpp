#include "ipc/plugin_status.hpp"

#include <cstdint>

namespace ipc {

PluginStatus readPluginStatus(const std::string& ipcDir) { return readPluginStatus(PluginFiles(ipcDir)); }

PluginStatus readPluginStatus(const PluginFiles& files) {
    PluginStatus status;
    status.alive = pluginAlive(files);
    status.closeRequested = closeRequested(files);
    status.extras = readHeartbeatExtras(files);
    return status;
}

bool differsBeyondAge(const PluginStatus& a, const PluginStatus& b) {
    return a.alive.alive != b.alive.alive || a.closeRequested != b.closeRequested ||
           a.extras.PrefetchState != b.extras.PrefetchState || a.extras.ColorScheme != b.extras.ColorScheme ||
           a.extras.ShowMetadata != b.extras.ShowMetadata ||
           a.extras.SettingsGeneration != b.extras.SettingsGeneration;
}

std::optional<std::chrono::milliseconds> untilStale(const AliveResult& alive) {
    if (!alive.alive) return std::nullopt;
    // Alive means ageMs < staleThresholdMs, so the wait is at least 1 ms. A
    // heartbeat from the future waits out its lead plus the threshold; the
    // comparison caps that before the subtraction, which can then neither
    // overflow nor hand a timer more than the cap.
    const std::int64_t ageMs = alive.ageMs;
    if (ageMs <= staleThresholdMs - longestStaleWaitMs) return std::chrono::milliseconds(longestStaleWaitMs);
    return std::chrono::milliseconds(staleThresholdMs - ageMs);
}

}  // namespace ipc
