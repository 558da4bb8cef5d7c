#include "ipc/plugin_state.hpp"

#include "ipc/ipc_dir.hpp"
#include "ipc/json.hpp"
#include "platform/platform.hpp"

namespace ipc {

text::Result<std::string> readHeartbeatFile(const std::string& ipcDir) {
    return platform::readWholeFile(ipcPath(ipcDir, "heartbeat.json"), heartbeatMaxBytes);
}

AliveResult pluginAliveFrom(const text::Result<std::string>& file, std::int64_t nowMs) {
    if (file.error) return {false, 0};
    pluginHeartbeat beat;
    if (decodeJson(file.value, jsonFields(beat))) return {false, 0};
    // Two's-complement difference: a wild ts_ms wraps instead of overflowing.
    const auto ageMs =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(nowMs) - static_cast<std::uint64_t>(beat.TsMs));
    return {ageMs < staleThresholdMs, ageMs};
}

AliveResult pluginAlive(const std::string& ipcDir) {
    return pluginAliveFrom(readHeartbeatFile(ipcDir), unixMillisNow());
}

heartbeatExtras heartbeatExtrasFrom(const text::Result<std::string>& file) {
    heartbeatExtras extras;
    if (file.error) return extras;
    // A failed read keeps what was stored around the wrong value; only a
    // good read turns an empty prefetch_state into "unknown".
    if (!decodeJson(file.value, jsonFields(extras)) && extras.PrefetchState.empty()) {
        extras.PrefetchState = "unknown";
    }
    return extras;
}

heartbeatExtras readHeartbeatExtras(const std::string& ipcDir) {
    return heartbeatExtrasFrom(readHeartbeatFile(ipcDir));
}

bool closeRequested(const std::string& ipcDir) { return platform::pathExists(ipcPath(ipcDir, "close-requested")); }

}  // namespace ipc
