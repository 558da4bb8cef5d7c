#pragma once
// Carries one action to the plugin through the IPC directory: places
// req-<id>.json, waits for a non-empty resp-<id>.json, and returns its bytes
// unread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What one look at the IPC directory found when the plugin did not answer
// in time: whether it ever took the request, and the files it may have
// meant as the answer.
struct UnansweredLook {
    bool requestLeft = false;             // req-<id>.json still there: never taken
    std::vector<std::string> nearMisses;  // names as listed, in listing order
};

// True for a name that differs from wanted only in the case of its letters
// or in what follows the stem (resp-<id>): Resp-<id>.json, resp-<id>.txt,
// resp-<id>.json.tmp, resp-<id>.
bool isNearMiss(std::string_view name, std::string_view wanted);

struct [[nodiscard]] ForwardResult {
    std::string response;  // empty on failure
    std::string id;        // always set, for the caller's log line
    text::Error error;
    std::optional<UnansweredLook> unanswered;  // set when the wait ran out
};

// Places the request in the poller's directory and waits through the
// poller, which watches for every waiting action at once, so a waiting
// action holds no thread. The wait, of the poller's timeout,
// counts from the moment the request file is in place.
boost::asio::awaitable<ForwardResult> forwardAction(ResponsePoller& poller, std::string actionType,
                                                    text::actionExtras extras);

}  // namespace ipc
