#include "ipc/plugin_status.hpp"

#include <cstdint>

namespace ipc {

PluginStatus readPluginStatus(const std::string& ipcDir) {
    PluginStatus status;
    status.alive = pluginAlive(ipcDir);
    status.closeRequested = closeRequested(ipcDir);
    status.extras = readHeartbeatExtras(ipcDir);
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
    // A heartbeat from the future stays alive for its lead plus the
    // threshold; only a lead near the 64-bit range could overflow.
    const std::int64_t ageMs = alive.ageMs;
    if (ageMs < staleThresholdMs - INT64_MAX) return std::chrono::milliseconds(INT64_MAX);
    return std::chrono::milliseconds(staleThresholdMs - ageMs);
}

}  // namespace ipc
