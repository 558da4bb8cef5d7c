#pragma once
// /socket: one WebSocket per tab carrying what is long-lived, outside the
// browser's few HTTP connections per host: the live status as /events sends
// it, actions run as /action runs them (any number in flight, each answer to
// its own id), and focus as /focus-lr. Messages: socket_messages.hpp.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/response_writer.hpp"
#include "http/websocket_upgrade.hpp"
#include "ipc/response_poller.hpp"
#include "ipc/status_watcher.hpp"

namespace endpoints {

struct SocketLimits {
    // Open sockets at once; the next handshake gets 503.
    std::size_t maxSockets = 64;
    // Actions waiting for the plugin on one socket; the next gets a 429 reply.
    std::size_t maxInFlight = 128;
    // While more than this waits to be sent to a socket, the helper reads no
    // further message from it. A socket then holds at most this, the message
    // that crossed it, one status and the answers of its actions in flight.
    std::size_t outboxLimit = 1024 * 1024;
    // A keepalive message after this long without any other, so that the
    // page can tell a dead socket from a quiet one.
    std::chrono::milliseconds keepalive{10'000};
    // At most one status message per this spell, as on /events.
    std::chrono::milliseconds eventGap{50};
    // The message bound and the ping rule.
    http::WebSocketOptions socket;
};

struct SocketServices {
    std::shared_ptr<ipc::StatusWatcher> watcher;  // the one behind /events
    std::shared_ptr<ipc::ResponsePoller> poller;  // the one behind /action
    std::string ipcDir;                           // where focus markers go
};

http::Handler socketHandler(SocketServices services, SocketLimits limits = {});

}  // namespace endpoints
