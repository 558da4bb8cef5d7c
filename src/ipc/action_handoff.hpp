#pragma once
// Carries one action to the plugin through the IPC directory: places
// req-<id>.json, waits for a non-empty resp-<id>.json, and returns its bytes
// unread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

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

// Who takes the answers of the actions it starts (a page's socket). Once it
// has gone (withdrawAll), nobody can: each of its actions that the plugin
// has not taken yet is withdrawn, its request file removed and its wait
// ended without an answer. The plugin takes a request by removing its file;
// one it has taken runs on to its end. Used on one executor only, the one
// its actions wait on.
class ActionOwner {
public:
    // Withdraws the actions waiting now, and every one started later.
    void withdrawAll(std::string why);
    bool gone() const { return gone_; }
    const std::string& why() const { return why_; }

    // forwardAction's: a wait that withdrawAll ends, known to the owner (if
    // any) while this lives.
    class Wait {
    public:
        Wait(ActionOwner* owner, ResponsePoller& poller, const std::string& responseName)
            : owner_(owner), name_(responseName) {
            if (owner_) owner_->waiting_[name_] = &poller;
        }
        ~Wait() {
            if (owner_) owner_->waiting_.erase(name_);
        }
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

    private:
        ActionOwner* owner_;
        const std::string& name_;
    };

private:
    std::unordered_map<std::string, ResponsePoller*> waiting_;  // by response file name
    bool gone_ = false;
    std::string why_;
};

struct [[nodiscard]] ForwardResult {
    std::string response;  // empty on failure
    std::string id;        // always set, for the caller's log line
    text::Error error;
    std::optional<UnansweredLook> unanswered;  // set when the wait ran out
    bool withdrawn = false;                     // no error, no response: the owner had gone
};

// Places the request in the poller's directory and waits through the
// poller, which watches for every waiting action at once, so a waiting
// action holds no thread. The wait, of the poller's timeout, counts from
// the moment the request file is in place. slot is the action's place
// among the waiting ones (poller.takeSlot()), given back when the call
// ends. owner, if any, must outlive the call.
boost::asio::awaitable<ForwardResult> forwardAction(ResponsePoller& poller, ActionSlot slot, std::string actionType,
                                                    text::actionExtras extras, ActionOwner* owner = nullptr);

}  // namespace ipc
