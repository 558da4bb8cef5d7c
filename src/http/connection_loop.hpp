#pragma once
// The request loop of one connection over any Asio stream: the server runs
// it on TCP sockets, tests and fuzzing on in-memory streams with the real
// handlers.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "http/client_watch.hpp"
#include "http/connection.hpp"
#include "http/request_parser.hpp"
#include "http/response_framer.hpp"
#include "http/socket_sink.hpp"
#include "http/websocket_session.hpp"
#include "http/websocket_upgrade.hpp"
#include "log/log.hpp"

namespace http {

namespace connection_detail {

namespace beast = boost::beast;
using error_code = boost::system::error_code;
using Clock = ConnectionControl::Clock;
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Stops sending; reading goes on. A stream without shutdown (an in-memory
// one) has a close that ends only its own sending side.
template <class Stream>
void shutdownSend(Stream& stream) {
    error_code ec;
    if constexpr (requires { stream.shutdown(asio::socket_base::shutdown_send, ec); })
        stream.shutdown(asio::socket_base::shutdown_send, ec);
    else
        stream.close();
}

// Closes the stream, which also ends a read or a write that is under way.
// Cancelled first: Wine does not end a pending overlapped write when the
// socket closes.
template <class Stream>
void closeStream(Stream& stream) {
    error_code ec;
    if constexpr (requires { stream.cancel(ec); }) stream.cancel(ec);
    if constexpr (requires { stream.close(ec); })
        stream.close(ec);
    else
        stream.close();
}

template <class Stream>
asio::awaitable<void> answerProtocolError(StreamSink<Stream>& sink, const ProtocolError& e) {
    ResponseFramer framer(sink, RequestFacts{false, 11, false});
    framer.header().set("Content-Type", "text/plain; charset=utf-8");
    framer.header().set("Connection", "close");
    framer.writeHeader(e.status);
    (void)co_await framer.write(e.body);  // the connection closes after this reply either way
    co_await framer.finish();
}

template <class Stream>
asio::awaitable<error_code> readMore(Stream& stream, beast::flat_buffer& buffer) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(65536), useTuple);
    buffer.commit(n);
    co_return ec;
}

struct HeadOutcome {
    error_code parseError;    // the head is malformed: the server answers it
    bool streamEnded = false;  // the client went away, or the stream failed
};

// Reads until the parser has the whole head. The head's time starts with
// its first byte; until then the connection is idle.
template <class Stream>
asio::awaitable<HeadOutcome> readHead(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                      ConnectionControl& control, const ServerLimits& limits) {
    std::optional<Clock::time_point> headDeadline;
    for (;;) {
        if (buffer.size() > 0) {
            if (!headDeadline) headDeadline = Clock::now() + limits.headTimeout;
            error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (parser.is_header_done()) co_return HeadOutcome{};
            if (ec && ec != beast::http::error::need_more) co_return HeadOutcome{ec};
            control.waitUntil(*headDeadline);
        }
        if (co_await readMore(stream, buffer) || control.expired) co_return HeadOutcome{{}, true};
    }
}

// Reads and drops the rest of a request body; false when the connection
// cannot be reused (an error, or a body beyond the drain limit).
template <class Stream>
asio::awaitable<bool> drainBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, std::size_t limit) {
    for (;;) {
        while (!parser.is_done() && buffer.size() > 0) {
            error_code ec;
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == beast::http::error::need_more) break;
            if (ec) co_return false;
            if (used == 0) break;
        }
        if (parser.bodyBytes() > limit) co_return false;
        if (parser.is_done()) co_return true;
        if (co_await readMore(stream, buffer)) co_return false;
    }
}

// Ends the wait when the timer expires, closing the stream so that a read
// that cannot be cancelled on its own ends as well.
template <class Stream>
asio::awaitable<void> closeAtExpiry(asio::steady_timer& timer, Stream& stream) {
    auto [ec] = co_await timer.async_wait(useTuple);
    if (!ec) closeStream(stream);
}

// Closes after the reply has been sent: stop sending, then read what the
// client still sends, so that unread input does not reset the connection
// before the client has read the reply; bounded in time and in bytes, however
// fast the client sends.
template <class Stream>
asio::awaitable<void> lingeringClose(Stream& stream, const ServerLimits& limits) {
    using namespace asio::experimental::awaitable_operators;
    shutdownSend(stream);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limits.lingerTime);
    char scratch[16384];
    std::size_t total = 0;
    while (total < limits.lingerBytes && Clock::now() < timer.expiry()) {
        const std::size_t want = std::min(sizeof scratch, limits.lingerBytes - total);
        auto outcome = co_await (stream.async_read_some(asio::buffer(scratch, want), useTuple) ||
                                 closeAtExpiry(timer, stream));
        if (outcome.index() == 1) break;
        auto [ec, n] = std::get<0>(outcome);
        if (ec) break;
        total += n;
    }
    closeStream(stream);
}

// Closes the stream when the connection's deadline passes while it waits
// for the client (for a request, or to take a reply's bytes), or when it is
// evicted: while it waits for a request, or in the socket write of a reply
// that was evicted as stalled. A quiet WebSocket that is evicted is first
// sent a close frame, and closed after the linger time if it is still open.
// Runs until cancelled.
template <class Stream>
asio::awaitable<void> watchdog(Stream& stream, ConnectionControl& control, const ServerLimits& limits) {
    for (;;) {
        control.timer.expires_at(std::min(control.deadline, control.closeBy));
        co_await control.timer.async_wait(useTuple);
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        const Clock::time_point now = Clock::now();
        const bool closing = control.closeBy != Clock::time_point::max();
        if (!closing && control.evictedNow() && control.evictionBell &&
            control.sendStalledSince.load(std::memory_order_relaxed) == ConnectionControl::notSending) {
            control.evictionBell->cancel();
            control.evictionBell = nullptr;
            control.closeBy = now + limits.lingerTime;
            continue;
        }
        // A quiet WebSocket has no deadline, yet an eviction closes it.
        if ((!closing && control.evictedNow()) || now >= control.closeBy ||
            (control.deadline != Clock::time_point::max() && now >= control.deadline)) {
            control.expired = true;
            control.deadline = Clock::time_point::max();
            closeStream(stream);
        }
    }
}

// Ends a connection whose reply asked after the client, once the reply is
// out: stops sending and lets the reading beside it take what the client
// still sends (for at most the linger time), then closes, which ends that
// reading too.
template <class Stream>
asio::awaitable<void> closeWatched(Stream& stream, ClientWatch& watch, const ServerLimits& limits) {
    using namespace asio::experimental::awaitable_operators;
    if (!watch.clientHasGone()) {
        shutdownSend(stream);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(limits.lingerTime);
        co_await (watch.gone() || closeAtExpiry(timer, stream));
    }
    closeStream(stream);
}

// A route took the request as a WebSocket handshake. The client sends no
// frame before the 101 and the handshake has no body: bytes after the head
// are refused.
template <class Stream>
asio::awaitable<void> serveUpgraded(Stream& stream, StreamSink<Stream>& sink, beast::flat_buffer& buffer,
                                    RequestParser& parser, const WebSocketUpgrade& upgrade, ConnectionControl& control,
                                    const ServerLimits& limits) {
    if (buffer.size() > 0 || !parser.is_done()) {
        // Named: g++ 12 may destroy a temporary of a co_await's expression twice.
        const ProtocolError refusal{400, "400 Bad Request: bytes after a WebSocket handshake"};
        co_await answerProtocolError(sink, refusal);
        co_await lingeringClose(stream, limits);
        co_return;
    }
    co_await serveWebSocket(stream, parser.request(), upgrade, control, limits);
}

template <class Stream>
asio::awaitable<void> serveRequests(Stream& stream, const Handler& handler, const ServerLimits& limits,
                                    ConnectionControl& control, ClientWatch& watch) {
    beast::flat_buffer buffer;
    StreamSink<Stream> sink(stream, control, limits);
    for (;;) {
        if (control.evicted) co_return;
        control.waitUntil(Clock::now() + limits.idleTimeout);
        RequestParser parser;
        const HeadOutcome head = co_await readHead(stream, buffer, parser, control, limits);
        // An eviction decided while the head was arriving holds: the head is
        // dropped, as a close for idleness would drop it. From here on the
        // request is in progress and a later eviction declines.
        if (head.streamEnded || control.evicted) co_return;
        control.startRequest();
        std::optional<ProtocolError> refused;
        if (head.parseError)
            refused = protocolErrorFor(head.parseError);
        else
            refused = checkRequestHead(parser);
        if (refused) {
            co_await answerProtocolError(sink, *refused);
            co_await lingeringClose(stream, limits);
            co_return;
        }

        Request& request = parser.request();
        // The client waits for "100 Continue" before sending such a body; no
        // handler reads bodies, so none is asked for and the connection ends
        // after the reply instead.
        const bool bodyWithheld = request.headers.get("Expect") == "100-continue" && !parser.is_done();
        WebSocketUpgrade upgrade;
        request.upgrade = &upgrade;
        watch.replyBegins(buffer.size());
        ResponseFramer framer(sink,
                              RequestFacts{request.method == "HEAD", request.version, parser.keep_alive() && !bodyWithheld},
                              &watch);
        std::exception_ptr thrown;
        try {
            co_await handler(framer, request);
        } catch (...) {
            thrown = std::current_exception();
        }
        if (thrown) {
            // A reading under way ends with the stream.
            if (watch.asked()) closeStream(stream);
            std::rethrow_exception(thrown);
        }
        if (upgrade.claimed()) {
            co_await serveUpgraded(stream, sink, buffer, parser, upgrade, control, limits);
            co_return;
        }
        co_await framer.finish();
        if (watch.asked()) {
            // What the client sent meanwhile is gone: no request can follow.
            co_await closeWatched(stream, watch, limits);
            co_return;
        }
        if (!framer.keepConnection()) {
            co_await lingeringClose(stream, limits);
            co_return;
        }
        // The rest of the body is the client's to send; the connection waits
        // for it as for a next request.
        control.waitUntil(Clock::now() + limits.idleTimeout);
        if (!co_await drainBody(stream, buffer, parser, maxDrainedBody)) {
            if (!control.expired) co_await lingeringClose(stream, limits);
            co_return;
        }
    }
}

// Nothing a handler does should throw; if it does, this connection ends and
// the server goes on. Caught here, inside the race with the watchdog: a race
// whose one side throws still waits for the other, which never ends alone.
template <class Stream>
asio::awaitable<void> serveContained(Stream& stream, const Handler& handler, const ServerLimits& limits,
                                     ConnectionControl& control, ClientWatch& watch) {
    try {
        co_await serveRequests(stream, handler, limits, control, watch);
    } catch (const std::exception& e) {
        logging::serverLine(std::string("http: panic serving connection: ") + e.what());
    } catch (...) {
        logging::serverLine("http: panic serving connection: unknown exception");
    }
}

}  // namespace connection_detail

// Serves the requests that arrive on the stream until the client, a reply,
// a time limit or the control's eviction ends the connection; then closes
// the stream. Runs on the stream's own thread.
template <class Stream>
asio::awaitable<void> serveStream(Stream& stream, const Handler& handler, const ServerLimits& limits,
                                  ConnectionControl& control) {
    using namespace asio::experimental::awaitable_operators;
    namespace detail = connection_detail;
    // The reading kept beside a reply that watches for the client's leaving
    // is a child of the connection, as the watchdog is: it cannot outlive
    // the stream, and it costs a reply that does not watch nothing.
    ClientWatch watch(stream.get_executor());
    try {
        co_await (detail::serveContained(stream, handler, limits, control, watch) || detail::watchdog(stream, control, limits) ||
                  watchClient(stream, watch, maxWatchedInput));
    } catch (const std::exception& e) {
        logging::serverLine(std::string("http: panic serving connection: ") + e.what());
    }
    control.startRequest();
    control.ended = true;
    detail::closeStream(stream);
}

template <class Stream>
asio::awaitable<void> serveStream(Stream& stream, const Handler& handler, const ServerLimits& limits = {}) {
    auto control = std::make_shared<ConnectionControl>(co_await asio::this_coro::executor);
    co_await serveStream(stream, handler, limits, *control);
}

}  // namespace http
