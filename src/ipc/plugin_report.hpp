#pragma once
// What the plugin does wrong, for the operator: a judgement of the heartbeat
// file and of an action answer, and the memory that turns a stream of
// readings into one log line per change of state, never one per reading.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/plugin_status.hpp"
#include "text/error.hpp"

namespace ipc {

// Why bytes the plugin wrote are not the JSON it promised: a one-word reason
// for the log's key=value form, and what was found.
struct JsonTextFault {
    std::string reason;  // byte-order-mark, not-utf8, not-json
    std::string detail;
};

// None when the bytes are exactly one JSON value in UTF-8 without a
// byte-order mark.
std::optional<JsonTextFault> judgeJsonText(std::string_view bytes);

// heartbeat.json as the watcher found it.
struct HeartbeatFile {
    text::Result<std::string> bytes;
    bool missing = false;   // the read failed and there is no such file
    bool tooLarge = false;  // the read failed on the size bound
};

HeartbeatFile readHeartbeatForWatch(const PluginFiles& files);

struct HeartbeatHealth {
    enum class Kind { absent, readable, unreadable };
    Kind kind = Kind::absent;
    std::string reason;  // unreadable: too-large, cannot-read, byte-order-mark, not-utf8, not-json, not-object, wrong-type
    std::string detail;  // unreadable: what was found
    std::int64_t tsMs = 0;  // readable: ts_ms as read (0 when missing or null)
};

HeartbeatHealth judgeHeartbeat(const HeartbeatFile& file);

// One look for a watcher: the heartbeat read once for liveness, settings and
// health, then the close marker.
struct PluginReading {
    PluginStatus status;
    HeartbeatHealth health;
};

PluginReading readPluginOnce(const std::string& ipcDir);
PluginReading pluginReadingFrom(const HeartbeatFile& file, std::int64_t nowMs, bool closeRequested);

struct PluginLogLine {
    enum class Kind { unreadable, readableAgain, alive, notAlive };
    Kind kind = Kind::unreadable;
    std::string reason;  // unreadable: the health reason; notAlive: stale, no-timestamp, heartbeat-missing, heartbeat-unreadable
    std::string detail;  // unreadable only
    std::int64_t ageMs = 0;  // alive, notAlive
};

// Remembers what the log last said about the plugin. A helper that starts
// with no heartbeat says nothing until one appears.
class PluginLogState {
public:
    std::vector<PluginLogLine> update(const PluginReading& reading);

private:
    enum class Liveness { unknown, alive, notAlive };
    std::optional<std::string> unreadable_;  // the reason last logged, while the heartbeat stays unreadable
    Liveness liveness_ = Liveness::unknown;
};

void logPluginLine(const PluginLogLine& line);

}  // namespace ipc
