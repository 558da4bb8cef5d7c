#pragma once
// The route table: which handler answers which path, and which paths change
// something and so pass the cross-site check. The program serves it, and the
// connection fuzz harness drives the same table.
#include <cstddef>
#include <memory>
#include <string>

#include "http/response_writer.hpp"
#include "endpoints/socket.hpp"
#include "ipc/action_handoff.hpp"
#include "ipc/status_watcher.hpp"

namespace endpoints {

struct RouteSettings {
    std::string webRoot;
    std::string thumbsDir;
    std::string ipcDir;  // where /status, /events, /focus-lr and /action find the plugin's files
    ipc::HandoffTiming actionTiming;  // how long /action waits for the plugin
    // The reader behind /events; one of its own for ipcDir when none is given.
    std::shared_ptr<ipc::StatusWatcher> statusWatcher;
    SocketLimits socketLimits;  // the UI socket's bounds
    // Actions waiting for the plugin at once, /action and the sockets together.
    std::size_t maxWaitingActions = ipc::maxWaitingActions;
};

// Every route behind the loopback guard, ready for http::Server.
http::Handler routeTable(RouteSettings settings);

}  // namespace endpoints
