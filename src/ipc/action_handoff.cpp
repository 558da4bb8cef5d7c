#include "ipc/action_handoff.hpp"

#include <atomic>

#include "ipc/ipc_dir.hpp"
#include "ipc/json.hpp"
#include "platform/platform.hpp"
#include "text/ascii.hpp"

namespace ipc {

namespace {

// Process-wide: ids must differ across every poller and directory.
std::atomic<std::uint64_t> idCounter{0};

// One look, before the request is removed. A failed listing leaves the
// near misses unnamed: the line still says what it can.
UnansweredLook lookAtUnanswered(const std::string& ipcDir, const std::string& requestPath,
                                const std::string& responseName) {
    UnansweredLook look;
    look.requestLeft = platform::pathExists(requestPath);
    const auto [names, error] = platform::listDirectoryNames(ipcDir);
    if (error) return look;
    for (const std::string& name : names) {
        if (isNearMiss(name, responseName)) look.nearMisses.push_back(name);
    }
    return look;
}

}  // namespace

bool isNearMiss(std::string_view name, std::string_view wanted) {
    if (name == wanted) return false;
    const std::string_view stem = wanted.substr(0, wanted.rfind('.'));
    if (name.size() < stem.size() || !text::equalsIgnoreCase(name.substr(0, stem.size()), stem)) return false;
    const std::string_view rest = name.substr(stem.size());
    return rest.empty() || rest.front() == '.';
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

boost::asio::awaitable<ForwardResult> forwardAction(ResponsePoller& poller, std::string actionType,
                                                    text::actionExtras extras) {
    ForwardResult result;
    result.id = nextID();
    const std::string& id = result.id;
    const std::string requestPath = ipcPath(poller.ipcDir(), "req-" + id + ".json");
    const std::string responseName = "resp-" + id + ".json";

    const std::string body = encodeJson(buildActionPayload(id, actionType, unixMillisNow(), extras));
    if (text::Error err = placeAtomically(requestPath, body).error) {
        result.error = std::move(err);
        co_return result;
    }

    // Monotonic, and only from now on: the plugin gets the whole wait.
    const HandoffTiming& timing = poller.timing();
    ResponsePoller::WaitResult waited =
        co_await poller.waitFor(responseName, std::chrono::steady_clock::now() + timing.timeout);
    if (waited.verdict == LookVerdict::answered) {
        // Best effort: a response left behind is never read again (ids are
        // not reused), and the plugin may have taken the request already.
        (void)platform::removePath(ipcPath(poller.ipcDir(), responseName));
        (void)platform::removePath(requestPath);
        result.response = std::move(waited.bytes);
        co_return result;
    }

    if (!waited.error) result.unanswered = lookAtUnanswered(poller.ipcDir(), requestPath, responseName);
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
