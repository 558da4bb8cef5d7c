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
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "endpoints_fake_writer.hpp"
#include "platform/platform.hpp"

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

// When the socket goes, what the plugin has not taken is withdrawn at once
// and what it has taken runs on; beyond the process's bound an action gets
// the 503 of /action.
TEST(SocketSession, ClosingWithdrawsWhatThePluginHasNotTaken) {
    const ScratchDir scratch;
    asio::io_context io;
    const std::string ipcDir = scratch.root();
    const auto poller = ipc::ResponsePoller::make(ipcDir, {10s, 5ms}, 2);
    const http::Handler handler = endpoints::socketHandler({ipc::StatusWatcher::make(ipcDir), poller, ipcDir});
    MemorySocket socket(io);
    for (const char* type : {"kept", "left", "third"}) {
        socket.incoming.push_back(std::string(R"({"type":"action","id":")") + type + R"(","query":"type=)" + type + "\"}");
    }
    const auto requestOf = [&](std::string_view type) -> std::string {
        for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("req-") &&
                platform::readWholeFile(entry.path().string()).value.find(std::string(type)) != std::string::npos) {
                return name;
            }
        }
        return "";
    };
    std::string keptId;
    socket.onSend = [&](MemorySocket& s) {
        if (!s.sent.back().starts_with(R"({"type":"reply","id":"third")")) return;
        // Both others wait: the plugin takes one, and the page goes.
        const std::string kept = requestOf("kept");
        ASSERT_FALSE(kept.empty());
        ASSERT_FALSE(requestOf("left").empty());
        keptId = kept.substr(4, kept.size() - 9);
        EXPECT_FALSE(platform::removePath(scratch.at(kept).string()));
        s.close();
    };
    asio::steady_timer answer(io);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (keptId.empty() || socket.sent.empty() || !requestOf("left").empty()) {
                answer.expires_after(5ms);
                (void)co_await answer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            EXPECT_EQ(poller->slotsTaken(), 1u) << "the withdrawn one's place is free again";
            EXPECT_FALSE(platform::writeWholeFile(scratch.at("resp-" + keptId + ".json").string(), "{}"));
        },
        asio::detached);
    ::testing::internal::CaptureStderr();
    runSession(handler, socket, io);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(socket.sent.size(), 3u);
    EXPECT_EQ(socket.sent[2], R"({"type":"reply","id":"third","status":503,)"
                              R"x("body":{"error":"too many actions waiting for the plugin (at most 2)"}})x");
    EXPECT_NE(log.find("[helper] action refused type=third reason=too-many-waiting max=2\n"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[helper\] action withdrawn type=left id=\d+-\d+ elapsed_ms=\d+ )"
                                                  R"(\(socket closed\)\n)")))
        << log;
    EXPECT_NE(log.find("[helper] action ok type=kept id=" + keptId + " "), std::string::npos) << log;
    EXPECT_NE(log.find("[helper] socket reply dropped type=kept id=" + keptId + " status=200 (socket closed)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(poller->slotsTaken(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << "no request or response left";
}

}  // namespace
