#include "endpoints/events.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "endpoints/run_id.hpp"
#include "endpoints/status.hpp"
#include "text/place.hpp"

namespace endpoints {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string statusEvent(const ipc::PluginStatus& status) {
    return "event: status\ndata: " + statusBody(status) + "\n\n";
}

// Waits for the wake timer; false when the client went first. The timer's
// wait begins before this suspends, as a plain wait of it would.
asio::awaitable<bool> wakeUnlessGone(asio::steady_timer& wake, http::ResponseWriter& w) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto [order, woken, gone] = co_await asio::experimental::make_parallel_group(
                                    wake.async_wait(asio::deferred), asio::co_spawn(executor, w.clientGone(), asio::deferred))
                                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return order[0] == 0;
}

// Writes one message and puts it on the wire at once; false when the client
// is gone (or did not read for too long, which the connection's send limit
// decides).
asio::awaitable<bool> send(http::ResponseWriter& w, const std::string& message) {
    const http::WriteResult written = co_await w.write(message);
    if (written.error) co_return false;
    co_return !(co_await w.flush());
}

asio::awaitable<void> stream(http::ResponseWriter& w, ipc::StatusWatcher& watcher, const EventStreamLimits& limits,
                             const std::string& instance) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const std::uint64_t readBefore = watcher.latest().count;
    const std::unique_ptr<ipc::StatusWatcher::Subscription> subscription = watcher.subscribe(executor);
    asio::steady_timer& wake = subscription->wake();
    // The first event is the reading the subscription asked for, made after
    // the request arrived.
    ipc::StatusWatcher::Reading first = watcher.latest();
    while (first.count == readBefore) {
        wake.expires_at(Clock::time_point::max());
        if (!co_await wakeUnlessGone(wake, w)) co_return;
        first = watcher.latest();
    }
    std::uint64_t seen = first.generation;
    ipc::PluginStatus sent = std::move(first.status);
    // The keep-alive spell, for the client to judge silence by (browsers
    // ignore the field), and the id go last, so that the message still
    // begins as every other one; the browser reports the id as the last
    // event id of every later event.
    std::string opening = "retry: 1000\n" + statusEvent(sent);
    opening.insert(opening.size() - 1,
                   "keep-alive-ms: " + std::to_string(limits.commentPeriod.count()) + "\nid: " + instance + "\n");
    if (!co_await send(w, opening)) co_return;

    Clock::time_point commentDue = Clock::now() + limits.commentPeriod;
    Clock::time_point nextEventAt = Clock::now() + limits.eventGap;
    for (;;) {
        const ipc::StatusWatcher::Reading reading = watcher.latest();
        if (reading.generation != seen && Clock::now() < nextEventAt) {
            // Too soon after the last event: wait, then send what is latest.
            wake.expires_at(nextEventAt);
            if (!co_await wakeUnlessGone(wake, w)) co_return;
            continue;
        }
        if (reading.generation != seen) {
            seen = reading.generation;
            if (ipc::differsBeyondAge(reading.status, sent)) {
                sent = reading.status;
                if (!co_await send(w, statusEvent(sent))) co_return;
                commentDue = Clock::now() + limits.commentPeriod;
                nextEventAt = Clock::now() + limits.eventGap;
            }
            continue;
        }
        if (Clock::now() >= commentDue) {
            if (!co_await send(w, ": keep-alive\n\n")) co_return;
            commentDue = Clock::now() + limits.commentPeriod;
            continue;
        }
        // No suspension between the look above and this wait: a new reading
        // either came before the look or cancels the wait.
        wake.expires_at(commentDue);
        if (!co_await wakeUnlessGone(wake, w)) co_return;
    }
}

}  // namespace

http::Handler eventsHandler(std::shared_ptr<ipc::StatusWatcher> watcher, EventStreamLimits limits) {
    auto open = std::make_shared<std::atomic<std::size_t>>(0);
    return [watcher = std::move(watcher), limits, open, instance = runId()](http::ResponseWriter& w,
                                                        const http::Request& r) -> asio::awaitable<void> {
        if (r.method != "GET" && r.method != "HEAD") {
            w.header().set("Allow", "GET, HEAD");
            co_await http::plainTextError(w, 405, "405 method not allowed");
            co_return;
        }
        const text::Place place(*open, limits.maxStreams);
        if (!place.held()) {
            w.header().set("Retry-After", "1");
            co_await http::plainTextError(w, 503, "503 too many event streams (at most " +
                                                      std::to_string(limits.maxStreams) + "); retry shortly");
            co_return;
        }
        w.header().set("Content-Type", "text/event-stream; charset=utf-8");
        w.header().set("Cache-Control", "no-store");
        if (r.method == "HEAD") {
            (void)co_await w.flush();  // nothing follows the head; the server closes a connection whose write failed
            co_return;
        }
        co_await stream(w, *watcher, limits, instance);
    };
}

}  // namespace endpoints
