#pragma once
// The client's side of a UI socket in memory, and the route it talks to,
// for the session's tests and its fuzz harness.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/socket.hpp"
#include "http/websocket_upgrade.hpp"

namespace endpoints_test {

namespace asio = boost::asio;

// Sends are kept; reads take what the test queues, and end once it closes.
class MemorySocket final : public http::MessageSocket {
public:
    explicit MemorySocket(asio::io_context& io) : arrived_(io) {}

    asio::awaitable<ReadResult> read() override {
        while (incoming.empty() && !closed_) {
            arrived_.expires_at(asio::steady_timer::time_point::max());
            (void)co_await arrived_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        ReadResult result;
        if (incoming.empty()) {
            result.ended = text::Error("closed by the client");
            co_return result;
        }
        result.data = std::move(incoming.front());
        incoming.pop_front();
        ++taken;
        co_return result;
    }
    asio::awaitable<text::Error> send(std::string_view message) override {
        // A client that does not read: the send waits until it is let go.
        while (stalled_) {
            gate_.expires_at(asio::steady_timer::time_point::max());
            (void)co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (!quiet.empty() && quiet.back()) ++sentWhileQuiet;
        sent.emplace_back(message);
        if (onSend) onSend(*this);
        co_return text::Error();
    }
    void setQuiet(bool q) override { quiet.push_back(q); }

    void stall() { stalled_ = true; }
    void release() {
        stalled_ = false;
        gate_.cancel();
    }
    void deliver(std::string message) {
        incoming.push_back(std::move(message));
        arrived_.cancel();
    }
    void close() {
        closed_ = true;
        arrived_.cancel();
    }

    std::deque<std::string> incoming;
    std::vector<std::string> sent;
    std::vector<bool> quiet;
    std::function<void(MemorySocket&)> onSend;
    int sentWhileQuiet = 0;
    int taken = 0;  // messages the session has read

private:
    asio::steady_timer arrived_;
    asio::steady_timer gate_{arrived_.get_executor()};
    bool stalled_ = false;
    bool closed_ = false;
};

// The socket route over one IPC directory, with no plugin behind it.
inline http::Handler socketRoute(const std::string& ipcDir, const endpoints::SocketLimits& limits = {},
                                 ipc::HandoffTiming timing = {}) {
    return endpoints::socketHandler(
        {ipc::StatusWatcher::make(ipcDir), ipc::ResponsePoller::make(ipcDir, timing), ipcDir}, limits);
}

}  // namespace endpoints_test
