#pragma once
// The reading side of a connection while a long reply runs: what the client
// sends is read and dropped, so that its leaving (the end of its stream, a
// reset) is seen at once, not at a write that fails many seconds later.
//
// The reading is a coroutine of its own, run beside the request loop as its
// sibling (connection_loop.hpp): both are children of the connection, so
// neither outlives the other's references, and the reading keeps its bytes
// in its own frame. It reads only once a reply first asks
// ResponseWriter::clientGone; a reply that never asks leaves the next
// request's bytes unread, and costs nothing more.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <optional>

#include "http/response_framer.hpp"

namespace http {

// What the replies of one connection and its reading share: whether the
// reply in progress asked, whether the client has gone, and the two waits
// between them.
class ClientWatch final : public ClientPresence {
public:
    explicit ClientWatch(const asio::any_io_executor& executor)
        : askedSignal_(executor, asio::steady_timer::time_point::max()),
          goneSignal_(executor, asio::steady_timer::time_point::max()) {}
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    // A reply begins; pending bytes of the client's came after its head.
    void replyBegins(std::size_t pending) {
        asked_ = false;
        pending_ = pending;
    }

    // The reply's side. The first call starts the reading; each ends when
    // the client has gone, or when the caller's race is lost.
    asio::awaitable<void> gone() override {
        if (!asked_) {
            asked_ = true;
            askedSignal_.cancel();
        }
        if (!gone_) (void)co_await goneSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    bool asked() const { return asked_; }
    bool clientHasGone() const { return gone_; }

    // The reading's side: completes with what the client had sent beyond
    // the head once a reply asks, or with nothing once the connection ends.
    asio::awaitable<std::optional<std::size_t>> untilAsked() {
        while (!asked_) {
            (void)co_await askedSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
            const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
        }
        co_return pending_;
    }
    void clientLeft() {
        gone_ = true;
        goneSignal_.cancel();
    }
    // Waits until the connection's end cancels the wait.
    asio::awaitable<void> untilConnectionEnds() {
        for (;;) {
            (void)co_await askedSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
            const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
    }

private:
    asio::steady_timer askedSignal_;  // its waits are cancelled to signal
    asio::steady_timer goneSignal_;
    std::size_t pending_ = 0;
    bool asked_ = false;
    bool gone_ = false;
};

// Reads and drops what the client sends once a reply asks, until the client
// leaves (end of stream, reset, the stream closed) or has sent more than
// limit bytes in all, counting what came after the request head. Runs
// beside the connection's requests for the connection's life and ends only
// when cancelled, as the connection ends: a reply that asked ends the
// connection by closing the stream, which ends the read.
template <class Stream>
asio::awaitable<void> watchClient(Stream& stream, ClientWatch& watch, std::size_t limit) {
    const std::optional<std::size_t> pending = co_await watch.untilAsked();
    if (!pending) co_return;
    std::size_t dropped = *pending;
    std::array<char, 4096> scratch;
    while (dropped <= limit) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        dropped += n;
    }
    watch.clientLeft();
    // Ending here would end the connection's race, the reply with it.
    co_await watch.untilConnectionEnds();
}

}  // namespace http
