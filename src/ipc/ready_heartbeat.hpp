#pragma once
// The readiness file helper-ready.json, rewritten every second so the plugin
// can tell that the helper runs, under which process id and on which port.
#include <chrono>
#include <cstdint>
#include <string>

namespace ipc {

inline constexpr auto readyHeartbeatInterval = std::chrono::seconds(1);

// {"ts_ms":...,"pid":...,"port":...} with ts_ms = whole seconds * 1000.
std::string readyRecordJson(std::int64_t unixSeconds, std::int64_t pid, std::int64_t port);

// One write of the readiness file in ipcDir, in place. Failures are
// ignored: the next tick simply tries again.
void writeReadyHeartbeat(std::int64_t port, const std::string& ipcDir);

// Writes once on the calling thread, then starts the one background thread
// that rewrites the file every second for the life of the process.
void startReadyHeartbeat(std::int64_t port, std::string ipcDir);

}  // namespace ipc
