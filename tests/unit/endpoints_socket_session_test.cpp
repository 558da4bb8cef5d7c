// The socket session over an in-memory socket: what a quiet spell sends,
// and which state the session leaves the connection in.
#include "endpoints/socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "endpoints_fake_writer.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using endpoints_test::FakeWriter;
using endpoints_test::makeRequest;
using endpoints_test::ScratchDir;

// The client's side in memory: sends are kept; reads take what the test
// queues, and end once it closes.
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
        co_return result;
    }
    asio::awaitable<text::Error> send(std::string_view message) override {
        sent.emplace_back(message);
        if (onSend) onSend(*this);
        co_return text::Error();
    }
    void setQuiet(bool q) override { quiet.push_back(q); }

    void close() {
        closed_ = true;
        arrived_.cancel();
    }

    std::deque<std::string> incoming;
    std::vector<std::string> sent;
    std::vector<bool> quiet;
    std::function<void(MemorySocket&)> onSend;

private:
    asio::steady_timer arrived_;
    bool closed_ = false;
};

// Runs the handler on a handshake and then the session it claims, until
// the session ends.
void runSession(const http::Handler& handler, MemorySocket& socket, asio::io_context& io) {
    http::WebSocketUpgrade upgrade;
    http::Request r = makeRequest("GET", "/socket",
                                  {{"Upgrade", "websocket"},
                                   {"Connection", "Upgrade"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                   {"Sec-WebSocket-Version", "13"}});
    r.upgrade = &upgrade;
    FakeWriter w;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await handler(w, r);
            if (upgrade.claimed()) co_await upgrade.session()(socket);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(w.status, 0) << w.body;
}

TEST(SocketSession, AQuietSpellBringsAKeepaliveAndTheSocketStaysEvictable) {
    const ScratchDir scratch;
    asio::io_context io;
    endpoints::SocketLimits limits;
    limits.keepalive = 30ms;
    const std::string ipcDir = scratch.root();
    const http::Handler handler = endpoints::socketHandler(
        {ipc::StatusWatcher::make(ipcDir), ipc::ResponsePoller::make(ipcDir), ipcDir}, limits);
    MemorySocket socket(io);
    socket.onSend = [](MemorySocket& s) {
        if (s.sent.size() == 4) s.close();
    };
    runSession(handler, socket, io);
    ASSERT_EQ(socket.sent.size(), 4u);
    EXPECT_TRUE(socket.sent[0].starts_with(R"({"type":"hello","run":")")) << socket.sent[0];
    EXPECT_TRUE(socket.sent[0].ends_with(R"(","keepalive_ms":30,"max_in_flight":128})")) << socket.sent[0];
    EXPECT_TRUE(socket.sent[1].starts_with(R"({"type":"status","status":{"plugin_alive":false,)")) << socket.sent[1];
    EXPECT_EQ(socket.sent[2], R"({"type":"keepalive"})");
    EXPECT_EQ(socket.sent[3], R"({"type":"keepalive"})");
    EXPECT_EQ(socket.quiet, std::vector<bool>{true});
}

TEST(SocketSession, AnActionMakesTheSocketBusyUntilItsReply) {
    const ScratchDir scratch;
    asio::io_context io;
    const std::string ipcDir = scratch.root();
    const http::Handler handler =
        endpoints::socketHandler({ipc::StatusWatcher::make(ipcDir), ipc::ResponsePoller::make(ipcDir, {0ms, 1ms}), ipcDir});
    MemorySocket socket(io);
    socket.incoming.push_back(R"({"type":"action","id":"a","query":"type=t"})");
    socket.onSend = [](MemorySocket& s) {
        if (s.sent.back().starts_with(R"({"type":"reply")")) s.close();
    };
    runSession(handler, socket, io);
    ASSERT_EQ(socket.sent.size(), 3u);
    EXPECT_TRUE(socket.sent[2].starts_with(R"({"type":"reply","id":"a","status":504,"body":{"error":"plugin did not respond")"))
        << socket.sent[2];
    EXPECT_EQ(socket.quiet, (std::vector<bool>{true, false, true}));
}

}  // namespace
