/*
 * Turns the plugin's heartbeat file and close marker into answers on liveness, settings and a
 * wanted close. Overloads taking a directory join the paths and hand over to the PluginFiles ones,
 * which read the disk and pass the result to functions that only compute. Nothing is kept between
 * calls, so liveness and settings come from separate reads and may see different contents.
 */
#include "ipc/plugin_state.hpp"

#include "ipc/ipc_dir.hpp"
#include "ipc/json.hpp"
#include "platform/platform.hpp"

namespace ipc {

PluginFiles::PluginFiles(const std::string& ipcDir)
    : heartbeat(ipcPath(ipcDir, "heartbeat.json")), closeMarker(ipcPath(ipcDir, "close-requested")) {}

text::Result<std::string> readHeartbeatFile(const PluginFiles& files) {
    return platform::readWholeFile(files.heartbeat, heartbeatMaxBytes);
}

AliveResult pluginAliveFrom(const text::Result<std::string>& file, std::int64_t nowMs) {
    if (file.error) return {false, 0};
    pluginHeartbeat beat;
    if (decodeJson(file.value, jsonFields(beat))) return {false, 0};
    return pluginAliveAt(beat.TsMs, nowMs);
}

AliveResult pluginAliveAt(std::int64_t tsMs, std::int64_t nowMs) {
    // Two's-complement difference: a wild ts_ms wraps instead of overflowing.
    const auto ageMs = static_cast<std::int64_t>(static_cast<std::uint64_t>(nowMs) - static_cast<std::uint64_t>(tsMs));
    // The bound is exclusive: age 2999 is alive, 3000 is not. A ts_ms ahead of the clock gives a
    // negative age, which counts as alive.
    return {ageMs < staleThresholdMs, ageMs};
}

AliveResult pluginAlive(const std::string& ipcDir) { return pluginAlive(PluginFiles(ipcDir)); }

AliveResult pluginAlive(const PluginFiles& files) {
    return pluginAliveFrom(readHeartbeatFile(files), unixMillisNow());
}

heartbeatExtras heartbeatExtrasFrom(const text::Result<std::string>& file) {
    heartbeatExtras extras;
    // The defaults already hold "unknown", so an unreadable file needs no settling.
    if (file.error) return extras;
    const text::Error error = decodeJson(file.value, jsonFields(extras));
    return settledExtras(std::move(extras), error);
}

heartbeatExtras settledExtras(heartbeatExtras decoded, const text::Error& decodeError) {
    // A failed read keeps what was stored around the wrong value; only a
    // good read turns an empty prefetch_state into "unknown".
    if (!decodeError && decoded.PrefetchState.empty()) decoded.PrefetchState = "unknown";
    return decoded;
}

heartbeatExtras readHeartbeatExtras(const std::string& ipcDir) { return readHeartbeatExtras(PluginFiles(ipcDir)); }

heartbeatExtras readHeartbeatExtras(const PluginFiles& files) {
    return heartbeatExtrasFrom(readHeartbeatFile(files));
}

bool closeRequested(const std::string& ipcDir) { return closeRequested(PluginFiles(ipcDir)); }

bool closeRequested(const PluginFiles& files) { return platform::pathExists(files.closeMarker); }

}  // namespace ipc
