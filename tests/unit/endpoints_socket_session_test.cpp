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
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "endpoints_fake_writer.hpp"
#include "log/log.hpp"
#include "endpoints_memory_socket.hpp"
#include "platform/platform.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using endpoints_test::FakeWriter;
using endpoints_test::makeRequest;
using endpoints_test::MemorySocket;
using endpoints_test::socketRoute;
using endpoints_test::ScratchDir;

// Runs the handler on a handshake and then the session it claims, until
// the session ends.
void runSession(const http::Handler& handler, MemorySocket& socket, asio::io_context& io) {
    // The coroutine below refers to these locals. That works because io.run() does not return
    // until the coroutine has ended.
    http::WebSocketUpgrade upgrade;
    http::Request r = makeRequest("GET", "/socket",
                                  {{"Upgrade", "websocket"},
                                   {"Connection", "Upgrade"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                   {"Sec-WebSocket-Version", "13"}});
    // The handler takes over the connection through this pointer; without it there would be
    // nothing to claim.
    r.upgrade = &upgrade;
    FakeWriter w;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await handler(w, r);
            // An unclaimed handshake ends the coroutine here, and the status check at the end then
            // shows the handler's refusal.
            if (upgrade.claimed()) co_await upgrade.session()(socket);
        },
        asio::detached);
    // Returns once no work is left, timers set by the test included. A session that did not end
    // would keep it running, so each test arranges for its socket to close.
    io.run();
    // A claimed handshake writes nothing through the HTTP writer, so the status is still 0.
    EXPECT_EQ(w.status, 0) << w.body;
}

TEST(SocketSession, AQuietSpellBringsAKeepaliveAndTheSocketStaysEvictable) {
    const ScratchDir scratch;
    asio::io_context io;
    endpoints::SocketLimits limits;
    limits.keepalive = 30ms;
    const std::string ipcDir = scratch.root();
    const http::Handler handler = socketRoute(ipcDir, limits);
    MemorySocket socket(io);
    // The fourth message is the second keepalive, which shows that the spell repeats. Closing
    // there ends a session that would otherwise go on sending them.
    socket.onSend = [](MemorySocket& s) {
        if (s.sent.size() == 4) s.close();
    };
    runSession(handler, socket, io);
    ASSERT_EQ(socket.sent.size(), 4u);
    EXPECT_TRUE(socket.sent[0].starts_with(R"({"type":"hello","run":")")) << socket.sent[0];
    // Only the keepalive was set, so the 128 is the default of SocketLimits.
    EXPECT_TRUE(socket.sent[0].ends_with(R"(","keepalive_ms":30,"max_in_flight":128})")) << socket.sent[0];
    EXPECT_TRUE(socket.sent[1].starts_with(R"({"type":"status","status":{"plugin_alive":false,)")) << socket.sent[1];
    EXPECT_EQ(socket.sent[2], R"({"type":"keepalive"})");
    EXPECT_EQ(socket.sent[3], R"({"type":"keepalive"})");
    // Busy while each message goes out, quiet in between.
    EXPECT_EQ(socket.quiet, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(socket.sentWhileQuiet, 0);
}

TEST(SocketSession, AnActionMakesTheSocketBusyUntilItsReply) {
    const ScratchDir scratch;
    asio::io_context io;
    const std::string ipcDir = scratch.root();
    const http::Handler handler = socketRoute(ipcDir, {}, {0ms, 1ms});
    MemorySocket socket(io);
    // Queued before the session starts, so there is an action to read from the beginning and the
    // socket has no cause to turn quiet before the reply.
    socket.incoming.push_back(R"({"type":"action","id":"a","query":"type=t"})");
    socket.onSend = [](MemorySocket& s) {
        // The number of messages before the reply is not assumed here; it is checked after the
        // run.
        if (s.sent.back().starts_with(R"({"type":"reply")")) s.close();
    };
    runSession(handler, socket, io);
    ASSERT_EQ(socket.sent.size(), 3u);
    EXPECT_TRUE(socket.sent[2].starts_with(R"({"type":"reply","id":"a","status":504,"body":{"error":"plugin did not respond")"))
        << socket.sent[2];
    // Never quiet from the action until its reply has gone out.
    EXPECT_EQ(socket.quiet, std::vector<bool>{true});
    EXPECT_EQ(socket.sentWhileQuiet, 0);
}

// Runs fn on the io_context after the delay.
void after(asio::io_context& io, std::chrono::milliseconds delay, std::function<void()> fn) {
    // The handler holds a share of its own timer, which keeps the timer alive after this function
    // returns and frees it once the handler is done.
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
}

TEST(SocketSession, AClientThatDoesNotReadIsReadNoFurtherPastTheBound) {
    const ScratchDir scratch;
    asio::io_context io;
    endpoints::SocketLimits limits;
    limits.outboxLimit = 2000;
    const std::string ipcDir = scratch.root();
    const http::Handler handler = socketRoute(ipcDir, limits);
    MemorySocket socket(io);
    // While stalled, the socket finishes no send, so whatever the session produces piles up in its
    // outbox.
    socket.stall();
    // Each earns an error message of some 60 bytes.
    constexpr int sentByClient = 1000;
    for (int i = 0; i < sentByClient; ++i) socket.incoming.push_back("not json");
    std::size_t unreadWhileStalled = 0;
    after(io, 100ms, [&] {
        // The count has to be taken before the release, which lets the session send and read on.
        unreadWhileStalled = socket.incoming.size();
        socket.release();
    });
    socket.onSend = [&](MemorySocket& s) {
        // Hello, status and one error for each message: 1002 in all.
        if (s.sent.size() == 2 + sentByClient) s.close();
    };
    runSession(handler, socket, io);
    // About 2000 bytes of hello, status and errors (~100 bytes each) were
    // queued, then reading stopped.
    EXPECT_GT(unreadWhileStalled, sentByClient - 40u);
    // Together the bounds mean that between 11 and 39 of the 1000 messages were read. Without the
    // outbox limit the session would have read them all and left 0.
    EXPECT_LT(unreadWhileStalled, sentByClient - 10u);
    // Once the client reads again, every message is read and answered.
    ASSERT_EQ(socket.sent.size(), 2u + sentByClient);
    EXPECT_TRUE(socket.sent.back().starts_with(R"({"type":"error","error":"not JSON)")) << socket.sent.back();
}

TEST(SocketSession, AnActionHoldsItsPlaceUntilItsReplyHasBeenSent) {
    const ScratchDir scratch;
    asio::io_context io;
    endpoints::SocketLimits limits;
    // With a single place, an action whose reply still waits in the outbox is enough to have the
    // next one refused.
    limits.maxInFlight = 1;
    const std::string ipcDir = scratch.root();
    // Its request file stays for the 50 ms of the wait, long enough to be seen.
    const http::Handler handler = socketRoute(ipcDir, limits, {50ms, 1ms});
    MemorySocket socket(io);
    socket.stall();
    socket.incoming.push_back(R"({"type":"action","id":"a","query":"type=t"})");
    // Once its request file has come and gone, the first action has timed
    // out and its reply is queued, but not sent.
    bool requestSeen = false;
    // Looks every 5 ms for a request file. An empty directory means two things, not yet written or
    // already withdrawn, so requestSeen remembers that the file was there, and only its absence
    // after that counts as the timeout.
    std::function<void()> whenTimedOut = [&] {
        bool requestThere = false;
        for (const auto& entry : std::filesystem::directory_iterator(ipcDir))
            requestThere = requestThere || entry.path().filename().string().starts_with("req-");
        requestSeen = requestSeen || requestThere;
        if (!requestSeen || requestThere) {
            after(io, 5ms, whenTimedOut);
            return;
        }
        // The used id and the full limit both apply to this message; the expected error shows that
        // the id is checked first.
        socket.deliver(R"({"type":"action","id":"a","query":"type=t"})");
        socket.deliver(R"({"type":"action","id":"b","query":"type=t"})");
        // Gives the session time to read both messages while the first reply is still held back.
        // An earlier release could send that reply and free its id and its place.
        after(io, 50ms, [&] { socket.release(); });
    };
    after(io, 5ms, whenTimedOut);
    socket.onSend = [](MemorySocket& s) {
        if (s.sent.size() == 5) s.close();
    };
    runSession(handler, socket, io);
    ASSERT_EQ(socket.sent.size(), 5u);
    EXPECT_TRUE(socket.sent[2].starts_with(R"({"type":"reply","id":"a","status":504,)")) << socket.sent[2];
    EXPECT_EQ(socket.sent[3], R"({"type":"error","id":"a","error":"id a is already in flight"})");
    // The delimiter x is needed because the text holds a parenthesis followed by a quote, which
    // would end a plain raw string.
    EXPECT_EQ(socket.sent[4],
              R"x({"type":"reply","id":"b","status":429,"body":{"error":"too many actions in flight on this socket (at most 1)"}})x");
}

// When the socket goes, what the plugin has not taken is withdrawn at once
// and what it has taken runs on; beyond the process's bound an action gets
// the 503 of /action.
TEST(SocketSession, ClosingWithdrawsWhatThePluginHasNotTaken) {
    const ScratchDir scratch;
    asio::io_context io;
    const std::string ipcDir = scratch.root();
    // At most 2 actions may wait, and each for up to 10 s, so that within the test a place comes
    // free by withdrawal or by an answer, not by a timeout. The test keeps the poller to watch its
    // places.
    const auto poller = ipc::ResponsePoller::make(ipcDir, {10s, 5ms}, 2);
    const http::Handler handler = endpoints::socketHandler({ipc::StatusWatcher::make(ipcDir), poller, ipcDir});
    MemorySocket socket(io);
    // The first two take both places and the third is refused. Type and id are the same word, so
    // request files, replies and log lines can be matched to each other.
    for (const char* type : {"kept", "left", "third"}) {
        socket.incoming.push_back(std::string(R"({"type":"action","id":")") + type + R"(","query":"type=)" + type + "\"}");
    }
    // Finds a request file by the type in its content, since its name holds only a generated id.
    // An empty result means that no such request is there, either taken or withdrawn.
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
        // The refusal of the third shows that the two before it have been read and have their
        // places.
        if (!s.sent.back().starts_with(R"({"type":"reply","id":"third")")) return;
        // Both others wait: the plugin takes one, and the page goes.
        const std::string kept = requestOf("kept");
        ASSERT_FALSE(kept.empty());
        ASSERT_FALSE(requestOf("left").empty());
        // Cuts "req-" from the front and the five characters of ".json" from the end:
        // "req-12-3.json" has 13 characters, and the 4 from position 4 on give "12-3".
        keptId = kept.substr(4, kept.size() - 9);
        // Removing the request file is how the plugin takes an action, so from here on this one
        // must not be withdrawn.
        EXPECT_FALSE(platform::removePath(scratch.at(kept).string()));
        s.close();
    };
    asio::steady_timer answer(io);
    // Plays the plugin beside the session: it waits until the page has gone and the untaken
    // request has vanished, then answers the taken one.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (keptId.empty() || socket.sent.empty() || !requestOf("left").empty()) {
                // The short wait hands the thread back to the io_context; a bare loop would keep
                // the session from ever withdrawing the request.
                answer.expires_after(5ms);
                (void)co_await answer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            EXPECT_EQ(poller->slotsTaken(), 1u) << "the withdrawn one's place is free again";
            // Written only after the close, so the answer finds no socket to go to. It also ends
            // the remaining wait long before its 10 s are up.
            EXPECT_FALSE(platform::writeWholeFile(scratch.at("resp-" + keptId + ".json").string(), "{}"));
        },
        asio::detached);
    ::testing::internal::CaptureStderr();
    runSession(handler, socket, io);
    ASSERT_TRUE(logging::flushStderr(std::chrono::seconds(10)));  // lines leave on the log's thread
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Hello, status and the refusal: neither of the two accepted actions may send a reply once the
    // socket is closed.
    ASSERT_EQ(socket.sent.size(), 3u);
    EXPECT_EQ(socket.sent[2], R"({"type":"reply","id":"third","status":503,)"
                              R"x("body":{"error":"too many actions waiting for the plugin (at most 2)"}})x");
    EXPECT_NE(log.find("[helper] action refused type=third reason=too-many-waiting max=2\n"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[helper\] action withdrawn type=left id=\d+-\d+ elapsed_ms=\d+ )"
                                                  R"(\(socket closed\)\n)")))
        << log;
    // The space after the id keeps a longer id with the same beginning from matching.
    EXPECT_NE(log.find("[helper] action ok type=kept id=" + keptId + " "), std::string::npos) << log;
    // The action itself succeeded with 200 and is logged as ok; only its reply had nowhere to go,
    // which gets a line of its own.
    EXPECT_NE(log.find("[helper] socket reply dropped type=kept id=" + keptId + " status=200 (socket closed)\n"),
              std::string::npos)
        << log;
    // The answered action must give its place back even though its reply was dropped.
    EXPECT_EQ(poller->slotsTaken(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << "no request or response left";
}

}  // namespace
