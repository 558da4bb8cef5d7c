#pragma once
// A connection taken over as a WebSocket: Beast's stream over the
// connection's own stream, its sends telling the connection of their
// progress as a reply's do (the stall limit and eviction apply), pings where
// the client falls silent, and the route's session on top.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>
#include <string_view>

#include "http/connection.hpp"
#include "http/request.hpp"
#include "http/websocket_upgrade.hpp"

namespace http {

namespace websocket_detail {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The request again, as Beast's accept takes it; the handshake was checked
// before the route claimed it.
inline beast::http::request<beast::http::empty_body> beastRequest(const Request& r) {
    beast::http::request<beast::http::empty_body> req;
    req.method_string(r.method);
    req.target(r.target);
    req.version(r.version);
    for (const auto& [name, value] : r.headers.fields()) req.insert(name, value);
    return req;
}

template <class Stream>
class BeastMessageSocket final : public MessageSocket {
public:
    BeastMessageSocket(websocket::stream<Stream&>& ws, ConnectionControl& control, const ServerLimits& limits,
                       const WebSocketOptions& options)
        : ws_(ws), control_(control), limits_(limits), options_(options) {
        buffer_.max_size(options.messageLimit);
    }

    asio::awaitable<ReadResult> read() override {
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, useTuple);
        ReadResult result;
        if (ec) {
            result.ended = text::Error(endText(ec));
            co_return result;
        }
        result.binary = ws_.got_binary();
        result.data = beast::buffers_to_string(buffer_.data());
        co_return result;
    }

    asio::awaitable<text::Error> send(std::string_view message) override {
        ws_.text(true);
        std::size_t at = 0;
        control_.sendAdvanced(limits_.sendStallTimeout);
        do {
            const std::size_t n = std::min(pieceSize, message.size() - at);
            auto [ec, written] =
                co_await ws_.async_write_some(at + n == message.size(), asio::buffer(message.data() + at, n), useTuple);
            if (ec) {
                control_.sendEnded();
                co_return text::Error("websocket send: " + endText(ec));
            }
            at += n;
            control_.sendAdvanced(limits_.sendStallTimeout);
        } while (at < message.size());
        control_.sendEnded();
        co_return text::Error();
    }

    void setQuiet(bool quiet) override {
        if (!quiet) {
            control_.socketBusy();
            return;
        }
        control_.socketQuiet();
        // Chosen for eviction while its reply was stalled: now that nothing
        // is under way, the watchdog has it sent a close frame.
        if (control_.evicted) control_.timer.cancel();
    }

private:
    static constexpr std::size_t pieceSize = 64 * 1024;

    std::string endText(const error_code& ec) const {
        if (control_.evicted) return "evicted at the connection cap";
        if (control_.expired) return "the client took no bytes for " + std::to_string(limits_.sendStallTimeout.count()) + "ms";
        if (ec == websocket::error::closed) return "closed by the client";
        if (ec == websocket::error::message_too_big)
            return "a message over " + std::to_string(options_.messageLimit) + " bytes";
        if (ec == beast::error::timeout)
            return "the client was silent for " + std::to_string(options_.silenceLimit.count()) + "ms";
        if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
            ec == asio::error::not_connected || ec == asio::error::broken_pipe)
            return "the client went away (" + ec.message() + ")";
        return ec.message();
    }

    websocket::stream<Stream&>& ws_;
    ConnectionControl& control_;
    const ServerLimits& limits_;
    const WebSocketOptions& options_;
    beast::flat_buffer buffer_;
};

// Hangs the eviction bell on the connection for as long as the session runs.
struct BellHung {
    BellHung(ConnectionControl& c, asio::steady_timer& bell) : control(c) { control.evictionBell = &bell; }
    ~BellHung() { control.evictionBell = nullptr; }
    BellHung(const BellHung&) = delete;
    BellHung& operator=(const BellHung&) = delete;
    ConnectionControl& control;
};

// Sends a quiet socket that is evicted a close frame ("try again later"),
// so that the page learns why; the session's read then ends. Waits on after
// that until the session ends and cancels it.
template <class Stream>
asio::awaitable<void> closeWhenEvicted(websocket::stream<Stream&>& ws, asio::steady_timer& bell) {
    bell.expires_at(asio::steady_timer::time_point::max());
    (void)co_await bell.async_wait(useTuple);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    // A close the client began is answered by the read under way instead.
    if (ws.is_open())
        (void)co_await ws.async_close(websocket::close_reason(websocket::close_code::try_again_later, "try again later"),
                                      useTuple);
    bell.expires_at(asio::steady_timer::time_point::max());
    (void)co_await bell.async_wait(useTuple);
}

}  // namespace websocket_detail

// Answers the handshake the route accepted with 101 and runs its session;
// the connection ends with the session.
template <class Stream>
asio::awaitable<void> serveWebSocket(Stream& stream, const Request& request, const WebSocketUpgrade& upgrade,
                                     ConnectionControl& control, const ServerLimits& limits) {
    namespace detail = websocket_detail;
    namespace websocket = detail::websocket;
    const WebSocketOptions& options = upgrade.options();
    websocket::stream<Stream&> ws(stream);
    ws.read_message_max(options.messageLimit);
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = limits.headTimeout;  // the 101 going out, and the closing handshake
    timeouts.idle_timeout = options.silenceLimit;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    // Beast names itself unless told otherwise; no other reply names a server.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(detail::beast::http::field::server, "helper"); }));
    control.upgraded = true;
    control.sendAdvanced(limits.sendStallTimeout);
    auto [ec] = co_await ws.async_accept(detail::beastRequest(request), detail::useTuple);
    control.sendEnded();
    if (ec) co_return;  // the client left before the 101 went out
    detail::BeastMessageSocket<Stream> socket(ws, control, limits, options);
    asio::steady_timer bell(co_await asio::this_coro::executor);
    const detail::BellHung hung(control, bell);
    using namespace asio::experimental::awaitable_operators;
    co_await (upgrade.session()(socket) || detail::closeWhenEvicted(ws, bell));
}

}  // namespace http
