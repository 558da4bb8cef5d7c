#pragma once
// Carries one action to the plugin through the IPC directory: places
// req-<id>.json, waits for a non-empty resp-<id>.json, and returns its bytes
// unread.
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ipc/response_poller.hpp"
#include "text/error.hpp"
#include "text/extras.hpp"

namespace ipc {

// "<wall-clock Unix ns>-<n>", n counting the calls of the process from 1:
// unique within the process even when two calls read the same clock value.
std::string nextID();

// The request file's content: id, action and sent_at_ms, then the extras
// copied over them (an extra of the same name replaces a base entry).
using actionPayload = text::actionExtras;
actionPayload buildActionPayload(const std::string& id, const std::string& actionType, std::int64_t sentAtMs,
                                 const text::actionExtras& extras);

struct [[nodiscard]] ForwardResult {
    std::string response;  // empty on failure
    std::string id;        // always set, for the caller's log line
    text::Error error;
};

// Places the request in the poller's directory and waits through the
// poller, which watches for every waiting action at once, so a waiting
// action holds no thread. The wait, of the poller's timeout,
// counts from the moment the request file is in place.
boost::asio::awaitable<ForwardResult> forwardAction(ResponsePoller& poller, std::string actionType,
                                                    text::actionExtras extras);

}  // namespace ipc
