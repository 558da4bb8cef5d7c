#include "endpoints/events.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "endpoints/status.hpp"

namespace endpoints {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string statusEvent(const ipc::PluginStatus& status) {
    return "event: status\ndata: " + statusBody(status) + "\n\n";
}

// Holds one of the stream places for as long as the stream is open.
class StreamPlace {
public:
    StreamPlace(std::atomic<std::size_t>& open, std::size_t max) : open_(open) {
        std::size_t now = open_.load();
        do {
            if (now >= max) return;
        } while (!open_.compare_exchange_weak(now, now + 1));
        held_ = true;
    }
    ~StreamPlace() {
        if (held_) open_.fetch_sub(1);
    }
    StreamPlace(const StreamPlace&) = delete;
    StreamPlace& operator=(const StreamPlace&) = delete;
    bool held() const { return held_; }

private:
    std::atomic<std::size_t>& open_;
    bool held_ = false;
};

// Writes one message and puts it on the wire at once; false when the client
// is gone (or did not read for too long, which the connection's send limit
// decides).
asio::awaitable<bool> send(http::ResponseWriter& w, const std::string& message) {
    const http::WriteResult written = co_await w.write(message);
    if (written.error) co_return false;
    co_return !(co_await w.flush());
}

asio::awaitable<void> stream(http::ResponseWriter& w, ipc::StatusWatcher& watcher, const EventStreamLimits& limits) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const std::uint64_t readBefore = watcher.latest().count;
    const std::unique_ptr<ipc::StatusWatcher::Subscription> subscription = watcher.subscribe(executor);
    asio::steady_timer& wake = subscription->wake();
    // The first event is the reading the subscription asked for, made after
    // the request arrived.
    ipc::StatusWatcher::Reading first = watcher.latest();
    while (first.count == readBefore) {
        wake.expires_at(Clock::time_point::max());
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        first = watcher.latest();
    }
    std::uint64_t seen = first.generation;
    ipc::PluginStatus sent = std::move(first.status);
    if (!co_await send(w, "retry: 1000\n" + statusEvent(sent))) co_return;

    Clock::time_point commentDue = Clock::now() + limits.commentPeriod;
    Clock::time_point nextEventAt = Clock::now() + limits.eventGap;
    for (;;) {
        const ipc::StatusWatcher::Reading reading = watcher.latest();
        if (reading.generation != seen && Clock::now() < nextEventAt) {
            // Too soon after the last event: wait, then send what is latest.
            wake.expires_at(nextEventAt);
            co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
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
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

http::Handler eventsHandler(std::shared_ptr<ipc::StatusWatcher> watcher, EventStreamLimits limits) {
    auto open = std::make_shared<std::atomic<std::size_t>>(0);
    return [watcher = std::move(watcher), limits, open](http::ResponseWriter& w,
                                                        const http::Request& r) -> asio::awaitable<void> {
        if (r.method != "GET" && r.method != "HEAD") {
            w.header().set("Allow", "GET, HEAD");
            co_await http::plainTextError(w, 405, "405 method not allowed");
            co_return;
        }
        const StreamPlace place(*open, limits.maxStreams);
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
        co_await stream(w, *watcher, limits);
    };
}

}  // namespace endpoints
