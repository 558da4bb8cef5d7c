#pragma once
// The reading side of a connection while a long reply runs: what the client
// sends is read and dropped, so that its leaving (the end of its stream, a
// reset) is seen at once, not at a write that fails many seconds later.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

#include "http/response_framer.hpp"

namespace http {

template <class Stream>
class ClientWatch final : public ClientPresence {
public:
    // buffer: the connection's read buffer, holding what came after the
    // request head; that counts as sent and is dropped once the watch begins.
    // More than limit bytes in all count as the client's leaving.
    ClientWatch(Stream& stream, boost::beast::flat_buffer& buffer, std::size_t limit)
        : stream_(stream), buffer_(buffer), limit_(limit), over_(stream.get_executor(), asio::steady_timer::time_point::max()) {}
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    // The first call starts the reading.
    asio::awaitable<void> gone() override {
        if (!started_) start();
        // Ends when the reading does, or when the caller's race is lost.
        if (!ended_) (void)co_await over_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    bool started() const { return started_; }
    // No read is pending: nothing refers to the watch any more.
    bool ended() const { return ended_; }

private:
    void start() {
        started_ = true;
        dropped_ = buffer_.size();
        buffer_.consume(buffer_.size());
        if (dropped_ > limit_) {
            end();
            return;
        }
        readNext();
    }

    // Reads into the buffer's free space without committing it: the bytes
    // are dropped as they come.
    void readNext() {
        stream_.async_read_some(buffer_.prepare(readSize), [this](const boost::system::error_code& ec, std::size_t n) {
            dropped_ += n;
            if (ec || dropped_ > limit_) {
                end();
                return;
            }
            readNext();
        });
    }

    void end() {
        ended_ = true;
        over_.cancel();
    }

    static constexpr std::size_t readSize = 16384;
    Stream& stream_;
    boost::beast::flat_buffer& buffer_;
    const std::size_t limit_;
    asio::steady_timer over_;  // its waits are cancelled when the reading ends
    std::size_t dropped_ = 0;
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace http
