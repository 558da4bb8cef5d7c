#include "ipc/plugin_state.hpp"

#include "ipc/ipc_dir.hpp"
#include "ipc/json_reader.hpp"
#include "ipc/wall_clock.hpp"
#include "platform/platform.hpp"

namespace ipc {

AliveResult pluginAliveFrom(const text::Result<std::string>& file, std::int64_t nowMs) {
    if (file.error) return {false, 0};
    pluginHeartbeat beat;
    if (decodeJson(file.value, jsonFields(beat))) return {false, 0};
    // Two's-complement difference: a wild ts_ms wraps instead of overflowing.
    const auto ageMs =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(nowMs) - static_cast<std::uint64_t>(beat.TsMs));
    return {ageMs < staleThresholdMs, ageMs};
}

AliveResult pluginAlive() {
    const text::Result<std::string> file = platform::readWholeFile(ipcPath("heartbeat.json"));
    return pluginAliveFrom(file, unixMillisNow());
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

heartbeatExtras readHeartbeatExtras() { return heartbeatExtrasFrom(platform::readWholeFile(ipcPath("heartbeat.json"))); }

bool closeRequested() { return platform::pathExists(ipcPath("close-requested")); }

}  // namespace ipc
