#include "ipc/action_handoff.hpp"

#include <atomic>

#include "ipc/ipc_dir.hpp"
#include "ipc/json.hpp"
#include "platform/platform.hpp"

namespace ipc {

namespace {

// Process-wide: ids must differ across every poller and directory.
std::atomic<std::uint64_t> idCounter{0};

}  // namespace

void ActionOwner::withdrawAll(std::string why) {
    if (gone_) return;
    gone_ = true;
    why_ = std::move(why);
    // A copy: the waits leave the map as they end.
    const auto waiting = waiting_;
    for (const auto& [name, poller] : waiting) (void)poller->withdraw(name);
}

std::string nextID() {
    const std::uint64_t n = idCounter.fetch_add(1) + 1;
    return std::to_string(unixNanosNow()) + "-" + std::to_string(n);
}

actionPayload buildActionPayload(const std::string& id, const std::string& actionType, std::int64_t sentAtMs,
                                 const text::actionExtras& extras) {
    actionPayload payload{{"id", id}, {"action", actionType}, {"sent_at_ms", sentAtMs}};
    for (const auto& [key, value] : extras) payload.insert_or_assign(key, value);
    return payload;
}

boost::asio::awaitable<ForwardResult> forwardAction(ResponsePoller& poller, [[maybe_unused]] ActionSlot slot,
                                                    std::string actionType, text::actionExtras extras,
                                                    ActionOwner* owner) {
    // slot, a parameter, lives in this frame: it is given back as the call ends.
    ForwardResult result;
    result.id = nextID();
    if (owner && owner->gone()) {
        result.withdrawn = true;  // nothing placed, nothing to remove
        co_return result;
    }
    const std::string& id = result.id;
    const std::string requestName = "req-" + id + ".json";
    const std::string requestPath = ipcPath(poller.ipcDir(), requestName);
    const std::string responseName = "resp-" + id + ".json";

    const std::string body = encodeJson(buildActionPayload(id, actionType, unixMillisNow(), extras));
    if (text::Error err = placeAtomically(requestPath, body).error) {
        result.error = std::move(err);
        co_return result;
    }

    // Monotonic, and only from now on: the plugin gets the whole wait.
    const HandoffTiming& timing = poller.timing();
    const auto deadline = std::chrono::steady_clock::now() + timing.timeout;
    ResponsePoller::WaitResult waited;
    {
        const ActionOwner::Wait owned(owner, poller, responseName);
        waited = co_await poller.waitFor(responseName, requestName, deadline);
    }
    if (waited.verdict == LookVerdict::withdrawAsked) {
        if (platform::removePath(requestPath)) {
            // Not there (the plugin has taken it) or held open by the
            // plugin: it runs on to its answer or its deadline.
            waited = co_await poller.waitFor(responseName, requestName, deadline);
        } else {
            // Withdrawn, unless an answer came while the request was still
            // there: then the plugin has done it.
            text::Result<std::string> late = platform::readWholeFile(ipcPath(poller.ipcDir(), responseName));
            if (late.error || late.value.empty()) {
                poller.removeLateAnswer(responseName, deadline);
                result.withdrawn = true;
                co_return result;
            }
            waited = {LookVerdict::answered, std::move(late.value), {}, {}};
        }
    }
    if (waited.verdict == LookVerdict::answered) {
        // Best effort: a response left behind is never read again (ids are
        // not reused), and the plugin may have taken the request already.
        (void)platform::removePath(ipcPath(poller.ipcDir(), responseName));
        (void)platform::removePath(requestPath);
        result.response = std::move(waited.bytes);
        co_return result;
    }

    result.unanswered = std::move(waited.unanswered);
    (void)platform::removePath(requestPath);  // best effort, as above
    if (waited.error) {
        result.error = std::move(waited.error);
        co_return result;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.timeout).count();
    result.error = text::Error("plugin did not respond within " + std::to_string(seconds) + "s");
    co_return result;
}

}  // namespace ipc
