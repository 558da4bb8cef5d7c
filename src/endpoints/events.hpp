#pragma once
// /events: the /status body as a stream of server-sent events, one event at
// once and one more whenever the body changes in more than the heartbeat's
// age. All streams share one reader of the plugin's files.
#include <chrono>
#include <cstddef>
#include <memory>

#include "http/response_writer.hpp"
#include "ipc/status_watcher.hpp"

namespace endpoints {

struct EventStreamLimits {
    // An open stream is a request in progress, never idle, so the streams
    // themselves are bounded.
    std::size_t maxStreams = 64;
    // A comment this long after the last message, so that nothing between
    // here and the page takes a quiet stream for a dead one. The first
    // message names it (keep-alive-ms:), and the client module judges
    // silence by it: the one figure both ends go by. A client that
    // leaves is noticed at once, not by a write: the connection reads while
    // the stream waits.
    std::chrono::milliseconds commentPeriod{15'000};
    // At most one event per this spell: a plugin that changes its heartbeat
    // on every tick must not re-render every tab as often. The latest state
    // follows at the end of the spell.
    std::chrono::milliseconds eventGap{50};
};

http::Handler eventsHandler(std::shared_ptr<ipc::StatusWatcher> watcher, EventStreamLimits limits = {});

}  // namespace endpoints
