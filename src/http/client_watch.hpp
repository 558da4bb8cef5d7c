#pragma once
// The reading side of a connection while a long reply runs: what the client
// sends is read and dropped, so that its leaving (the end of its stream, a
// reset) is seen at once, not at a write that fails many seconds later.
//
// The reading is a coroutine of its own, run beside the reply as its sibling
// (connection_loop.hpp): both are children of the request, so neither can
// outlive the connection's frame, and the reading keeps its bytes in its own
// frame. It starts only when the reply first asks ResponseWriter::clientGone;
// a reply that never asks leaves the next request's bytes unread.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>

#include "http/response_framer.hpp"

namespace http {

// What the reply and the reading share: whether the reply asked, whether
// the client has gone, and the two waits between them.
class ClientWatch final : public ClientPresence {
public:
    explicit ClientWatch(const asio::any_io_executor& executor)
        : askedSignal_(executor, asio::steady_timer::time_point::max()),
          goneSignal_(executor, asio::steady_timer::time_point::max()) {}
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    // The reply's side. The first call starts the reading; each ends when
    // the client has gone, or when the caller's race is lost.
    asio::awaitable<void> gone() override {
        if (state_ == State::waiting) {
            state_ = State::asked;
            askedSignal_.cancel();
        }
        if (state_ != State::gone) (void)co_await goneSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    bool asked() const { return state_ == State::asked || state_ == State::gone; }
    bool clientHasGone() const { return state_ == State::gone; }

    // The reading's side: completes with true once the reply asks, false
    // once the reply has ended without asking.
    asio::awaitable<bool> untilAsked() {
        if (state_ == State::waiting) (void)co_await askedSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return asked();
    }
    void replyEnded() {
        if (state_ != State::waiting) return;
        state_ = State::notAsked;
        askedSignal_.cancel();
    }
    void clientLeft() {
        state_ = State::gone;
        goneSignal_.cancel();
    }

private:
    enum class State { waiting, notAsked, asked, gone };
    State state_ = State::waiting;
    asio::steady_timer askedSignal_;  // its waits are cancelled to signal
    asio::steady_timer goneSignal_;
};

// Reads and drops what the client sends once the reply asks, until the
// client leaves (end of stream, reset, the stream closed) or has sent more
// than limit bytes in all; pending holds what came after the request head,
// which counts as sent. Returns at once when the reply ends without asking;
// otherwise it ends only with its read, which the reply's side ends by
// closing the stream.
template <class Stream>
asio::awaitable<void> watchClient(Stream& stream, ClientWatch& watch, boost::beast::flat_buffer& pending,
                                  std::size_t limit) {
    if (!co_await watch.untilAsked()) co_return;
    std::size_t dropped = pending.size();
    pending.consume(pending.size());
    std::array<char, 4096> scratch;
    while (dropped <= limit) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        dropped += n;
    }
    watch.clientLeft();
}

}  // namespace http
