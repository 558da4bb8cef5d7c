#include "ipc/action_handoff.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc/ipc_dir.hpp"
#include "ipc/json_writer.hpp"
#include "ipc/wall_clock.hpp"
#include "platform/platform.hpp"

namespace ipc {

std::atomic<std::uint64_t> idCounter{0};

std::string nextID() {
    const std::uint64_t n = idCounter.fetch_add(1) + 1;
    return std::to_string(unixNanosNow()) + "-" + std::to_string(n);
}

actionPayload buildActionPayload(const std::string& id, const std::string& actionType, std::int64_t sentAtMs,
                                 const actionExtras& extras) {
    actionPayload payload{{"id", id}, {"action", actionType}, {"sent_at_ms", sentAtMs}};
    for (const auto& [key, value] : extras) payload.insert_or_assign(key, value);
    return payload;
}

boost::asio::awaitable<ForwardResult> forwardAction(std::string actionType, actionExtras extras,
                                                    HandoffTiming timing) {
    ForwardResult result;
    result.id = nextID();
    const std::string& id = result.id;
    const std::string requestPath = ipcPath("req-" + id + ".json");
    const std::string responsePath = ipcPath("resp-" + id + ".json");

    const std::string body = encodeJson(buildActionPayload(id, actionType, unixMillisNow(), extras));
    if (text::Error err = placeAtomically(requestPath, body)) {
        result.error = std::move(err);
        co_return result;
    }

    // Monotonic, and only from now on: the plugin gets the whole wait.
    const auto deadline = std::chrono::steady_clock::now() + timing.timeout;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (std::chrono::steady_clock::now() < deadline) {
        text::Result<std::string> response = platform::readWholeFile(responsePath);
        if (!response.error && !response.value.empty()) {
            platform::removePath(responsePath);
            platform::removePath(requestPath);  // may be gone already if the plugin took it
            result.response = std::move(response.value);
            co_return result;
        }
        // Waking on whole milliseconds lets the timers of many waiting
        // actions expire together, one wake-up for all of them.
        timer.expires_at(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() +
                                                                      timing.pollInterval));
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            // Only cancellation ends a timer wait early; stop rather than spin.
            platform::removePath(requestPath);
            result.error = text::Error("wait for " + responsePath + ": " + ec.message());
            co_return result;
        }
    }

    platform::removePath(requestPath);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.timeout).count();
    result.error = text::Error("plugin did not respond within " + std::to_string(seconds) + "s");
    co_return result;
}

}  // namespace ipc
