#include "endpoints/socket.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "endpoints/action.hpp"
#include "endpoints/focus.hpp"
#include "endpoints/run_id.hpp"
#include "endpoints/socket_messages.hpp"
#include "log/log.hpp"
#include "text/place.hpp"

namespace endpoints {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// What the session's loops and its actions share. An action still in flight
// when the socket closes keeps this alive and finds the socket gone. All on
// the connection's own thread.
struct SocketShared {
    SocketShared(const asio::any_io_executor& executor, std::size_t limit)
        : wake(executor), drained(executor), outboxLimit(limit) {}

    struct Outgoing {
        std::string text;
        std::string answers;  // the client's id of the action it answers, if any
    };

    http::MessageSocket* socket = nullptr;  // null once the session is over
    std::deque<Outgoing> outbox;
    // A status waiting to go: only the latest one is kept.
    std::optional<std::string> latestStatus;
    // Bytes of the outbox, the status slot and the message being sent.
    std::size_t queuedBytes = 0;
    bool sending = false;
    asio::steady_timer wake;     // the writer's: a new message cancels its wait
    asio::steady_timer drained;  // the reader's: cancelled when the queue falls to its bound
    const std::size_t outboxLimit;
    // The client's ids of the actions it waits for; an id leaves once its
    // reply has been sent.
    std::set<std::string> inFlight;
    std::string endReason;
    bool quiet = false;
    ipc::ActionOwner actions;  // withdrawn when the session ends

    void post(std::string text, std::string answers = {}) {
        queuedBytes += text.size();
        outbox.push_back({std::move(text), std::move(answers)});
        wake.cancel();
        updateQuiet();
    }
    void postStatus(std::string text) {
        if (latestStatus) queuedBytes -= latestStatus->size();
        queuedBytes += text.size();
        latestStatus = std::move(text);
        wake.cancel();
        updateQuiet();
    }
    // What goes next: the socket's own messages in order, then the status.
    std::optional<Outgoing> takeNext() {
        if (!outbox.empty()) {
            Outgoing next = std::move(outbox.front());
            outbox.pop_front();
            return next;
        }
        if (!latestStatus) return std::nullopt;
        Outgoing next{std::move(*latestStatus), {}};
        latestStatus.reset();
        return next;
    }
    void sent(const Outgoing& message) {
        queuedBytes -= message.text.size();
        if (!message.answers.empty()) inFlight.erase(message.answers);
        if (!overLimit()) drained.cancel();
        updateQuiet();
    }
    bool overLimit() const { return queuedBytes > outboxLimit; }
    // Busy while anything is in flight, queued or being sent: a socket at
    // the connection cap is closed to make room only when quiet, so no
    // answer is cut off.
    void updateQuiet() {
        const bool nowQuiet = inFlight.empty() && outbox.empty() && !latestStatus && !sending;
        if (nowQuiet == quiet || !socket) return;
        quiet = nowQuiet;
        socket->setQuiet(quiet);
    }
    void end(std::string why) {
        if (endReason.empty()) endReason = std::move(why);
    }
};

asio::awaitable<bool> cancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> runSocketAction(std::shared_ptr<SocketShared> shared, std::shared_ptr<ipc::ResponsePoller> poller,
                                      std::string clientId, std::string query) {
    const ActionOutcome outcome = co_await runAction(*poller, query, &shared->actions);
    if (outcome.withdrawn) co_return;  // its own line says so
    if (!shared->socket) {
        logging::logf("[helper] socket reply dropped type=%s id=%s status=%d (socket closed)", outcome.type,
                      outcome.id, static_cast<std::int64_t>(outcome.status));
        co_return;
    }
    // Its place among the socket's actions is freed once the reply is sent.
    std::string reply = actionReply(clientId, outcome);
    shared->post(std::move(reply), std::move(clientId));
}

class SocketSession {
public:
    SocketSession(http::MessageSocket& socket, const SocketServices& services, const SocketLimits& limits,
                  const asio::any_io_executor& executor)
        : socket_(socket), services_(services), limits_(limits), executor_(executor),
          shared_(std::make_shared<SocketShared>(executor, limits.outboxLimit)) {
        shared_->socket = &socket;
    }
    // The one place where a session's actions lose their taker.
    ~SocketSession() {
        shared_->socket = nullptr;
        shared_->actions.withdrawAll("socket closed");
    }

    asio::awaitable<std::string> run() {
        using namespace asio::experimental::awaitable_operators;
        ipc::StatusWatcher& watcher = *services_.watcher;
        // The first status is a reading made after the handshake, as on /events.
        const std::uint64_t readBefore = watcher.latest().count;
        const std::unique_ptr<ipc::StatusWatcher::Subscription> subscription = watcher.subscribe(executor_);
        asio::steady_timer& wake = subscription->wake();
        ipc::StatusWatcher::Reading first = watcher.latest();
        while (first.count == readBefore) {
            wake.expires_at(Clock::time_point::max());
            (void)co_await wake.async_wait(asTuple);  // the new reading cancels the wait
            first = watcher.latest();
        }
        shared_->post(helloMessage(runId(), limits_.keepalive.count(), limits_.maxInFlight));
        shared_->post(statusMessage(first.status));
        co_await (readMessages() || writeMessages() || followStatus(watcher, wake, std::move(first)));
        co_return shared_->endReason;
    }

private:
    asio::awaitable<void> readMessages() {
        for (;;) {
            // A client that sends faster than it reads is read no further
            // until it has taken what waits for it: its TCP then holds it back.
            while (shared_->overLimit()) {
                shared_->drained.expires_at(Clock::time_point::max());
                (void)co_await shared_->drained.async_wait(asTuple);
                if (co_await cancelled()) co_return;
            }
            http::MessageSocket::ReadResult message = co_await socket_.read();
            if (message.ended) {
                shared_->end(message.ended.message());
                co_return;
            }
            if (message.binary) {
                shared_->post(errorMessage("", "binary messages are not taken: send text"));
                continue;
            }
            take(parseSocketMessage(message.data));
        }
    }

    void take(SocketRequest request) {
        using Kind = SocketRequest::Kind;
        if (request.kind == Kind::invalid) {
            shared_->post(errorMessage(request.id, request.error));
            return;
        }
        if (shared_->inFlight.contains(request.id)) {
            shared_->post(errorMessage(request.id, "id " + request.id + " is already in flight"));
            return;
        }
        if (request.kind == Kind::focus) {
            shared_->post(focusReply(request.id, placeFocusMarker(services_.ipcDir, "socket")));
            return;
        }
        if (shared_->inFlight.size() >= limits_.maxInFlight) {
            shared_->post(refusalReply(request.id, 429,
                                       "{\"error\":\"too many actions in flight on this socket (at most " +
                                           std::to_string(limits_.maxInFlight) + ")\"}"));
            return;
        }
        shared_->inFlight.insert(request.id);
        shared_->updateQuiet();
        asio::co_spawn(executor_,
                       runSocketAction(shared_, services_.poller, std::move(request.id), std::move(request.query)),
                       asio::detached);
    }

    // Sends what is posted, one message at a time, and a keepalive after a
    // quiet spell.
    asio::awaitable<void> writeMessages() {
        Clock::time_point lastSent = Clock::now();
        for (;;) {
            if (std::optional<SocketShared::Outgoing> message = shared_->takeNext()) {
                shared_->sending = true;
                const text::Error failed = co_await socket_.send(message->text);
                shared_->sending = false;
                shared_->sent(*message);
                if (failed) {
                    shared_->end(failed.message());
                    co_return;
                }
                lastSent = Clock::now();
                continue;
            }
            if (Clock::now() >= lastSent + limits_.keepalive) {
                shared_->post(keepaliveMessage());
                continue;
            }
            // Nothing between the look above and this wait suspends: a message
            // posted later cancels it.
            shared_->wake.expires_at(lastSent + limits_.keepalive);
            (void)co_await shared_->wake.async_wait(asTuple);
            if (co_await cancelled()) co_return;
        }
    }

    // The status on every change that matters, at most one per eventGap, the
    // latest at the end of the spell: the rule of /events.
    asio::awaitable<void> followStatus(ipc::StatusWatcher& watcher, asio::steady_timer& wake,
                                       ipc::StatusWatcher::Reading first) {
        std::uint64_t seen = first.generation;
        ipc::PluginStatus sent = std::move(first.status);
        Clock::time_point nextAt = Clock::now() + limits_.eventGap;
        for (;;) {
            const ipc::StatusWatcher::Reading reading = watcher.latest();
            if (reading.generation != seen && Clock::now() >= nextAt) {
                seen = reading.generation;
                if (ipc::differsBeyondAge(reading.status, sent)) {
                    sent = reading.status;
                    shared_->postStatus(statusMessage(sent));
                    nextAt = Clock::now() + limits_.eventGap;
                }
                continue;
            }
            // Too soon after the last message, or nothing new: wait. A new
            // reading cancels the wait.
            wake.expires_at(reading.generation != seen ? nextAt : Clock::time_point::max());
            (void)co_await wake.async_wait(asTuple);
            if (co_await cancelled()) co_return;
        }
    }

    http::MessageSocket& socket_;
    const SocketServices& services_;
    const SocketLimits& limits_;
    const asio::any_io_executor executor_;
    std::shared_ptr<SocketShared> shared_;
};

}  // namespace

http::Handler socketHandler(SocketServices services, SocketLimits limits) {
    struct State {
        SocketServices services;
        SocketLimits limits;
        std::atomic<std::size_t> open{0};
    };
    auto state = std::make_shared<State>(std::move(services), limits);
    return [state](http::ResponseWriter& w, const http::Request& r) -> asio::awaitable<void> {
        if (const std::optional<http::HandshakeRefusal> refusal = http::checkWebSocketHandshake(r)) {
            if (!refusal->headerName.empty()) w.header().set(refusal->headerName, refusal->headerValue);
            co_await http::plainTextError(w, refusal->status, refusal->message);
            co_return;
        }
        if (!r.upgrade) {
            co_await http::plainTextError(w, 500, "500 this connection cannot become a WebSocket");
            co_return;
        }
        auto place = std::make_shared<text::Place>(state->open, state->limits.maxSockets);
        if (!place->held()) {
            logging::logf("[helper] socket refused: too many sockets (at most %d)",
                          static_cast<std::int64_t>(state->limits.maxSockets));
            w.header().set("Retry-After", "1");
            co_await http::plainTextError(w, 503, "503 too many sockets (at most " +
                                                      std::to_string(state->limits.maxSockets) + "); retry shortly");
            co_return;
        }
        r.upgrade->claim(
            [state, place](http::MessageSocket& socket) -> asio::awaitable<void> {
                logging::logf("[helper] socket opened open=%d", static_cast<std::int64_t>(state->open.load()));
                std::string reason;
                {
                    SocketSession session(socket, state->services, state->limits, co_await asio::this_coro::executor);
                    reason = co_await session.run();
                }
                // Free before it is told: whoever reads the line may open the next one.
                place->release();
                logging::logf("[helper] socket closed open=%d reason=%s", static_cast<std::int64_t>(state->open.load()),
                              reason);
            },
            state->limits.socket);
    };
}

}  // namespace endpoints
