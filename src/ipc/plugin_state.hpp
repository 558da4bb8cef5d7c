#pragma once
// What the plugin's files say about it: whether its heartbeat is fresh, the
// UI settings it publishes, and whether it asked for a close. Every call
// reads the files afresh; nothing fails outward and nothing is logged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc/json.hpp"
#include "text/error.hpp"

namespace ipc {

// heartbeat.json, as far as liveness goes.
struct pluginHeartbeat {
    std::int64_t TsMs = 0;
};

// heartbeat.json, the UI settings the plugin publishes.
struct heartbeatExtras {
    std::string PrefetchState = "unknown";
    std::string ColorScheme;
    bool ShowMetadata = true;
    std::int64_t SettingsGeneration = 0;
};

inline std::array<FieldBinding, 1> jsonFields(pluginHeartbeat& r) {
    return {{{"ts_ms", &r.TsMs}}};
}

inline std::array<FieldBinding, 4> jsonFields(heartbeatExtras& r) {
    return {{{"prefetch_state", &r.PrefetchState},
             {"color_scheme", &r.ColorScheme},
             {"show_metadata", &r.ShowMetadata},
             {"settings_generation", &r.SettingsGeneration}}};
}

inline constexpr std::int64_t staleThresholdMs = 3000;

struct AliveResult {
    bool alive = false;
    std::int64_t ageMs = 0;  // 0 with alive false: the heartbeat could not be read or understood
};

// Real heartbeats are a few hundred bytes; anything near this is not one,
// and a bound keeps a runaway file from costing memory on every /status.
inline constexpr std::size_t heartbeatMaxBytes = 1024 * 1024;

// Reads heartbeat.json in ipcDir and compares its ts_ms with the wall clock.
AliveResult pluginAlive(const std::string& ipcDir);
// The same decision for given file contents (or read error) and clock reading.
AliveResult pluginAliveFrom(const text::Result<std::string>& file, std::int64_t nowMs);
// The decision once ts_ms has been read from a file the reader understood.
AliveResult pluginAliveAt(std::int64_t tsMs, std::int64_t nowMs);

// The settings from heartbeat.json over the defaults.
heartbeatExtras readHeartbeatExtras(const std::string& ipcDir);
heartbeatExtras heartbeatExtrasFrom(const text::Result<std::string>& file);
// The settings once decoded over the defaults, given how the decoding went.
heartbeatExtras settledExtras(heartbeatExtras decoded, const text::Error& decodeError);

// True when anything named close-requested exists in ipcDir.
bool closeRequested(const std::string& ipcDir);

// The paths of heartbeat.json and close-requested, joined once for a
// caller that looks on every request. The looks above that take ipcDir
// join them and call these.
struct PluginFiles {
    explicit PluginFiles(const std::string& ipcDir);
    std::string heartbeat;
    std::string closeMarker;
};
// The whole of heartbeat.json, within heartbeatMaxBytes.
text::Result<std::string> readHeartbeatFile(const PluginFiles& files);
AliveResult pluginAlive(const PluginFiles& files);
heartbeatExtras readHeartbeatExtras(const PluginFiles& files);
bool closeRequested(const PluginFiles& files);

}  // namespace ipc
