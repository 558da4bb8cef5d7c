// The request loop over an in-memory stream: framing, protocol errors and
// the bounds of the lingering close, without sockets.
#include "http/connection_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using TestStream = boost::beast::test::stream;
using namespace std::chrono_literals;

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

// Splits what the server wrote into replies; every reply here has a length.
std::vector<Reply> splitReplies(std::string bytes) {
    std::vector<Reply> out;
    while (!bytes.empty()) {
        const auto end = bytes.find("\r\n\r\n");
        if (end == std::string::npos) break;
        Reply r;
        r.head = bytes.substr(0, end + 4);
        r.status = std::stoi(r.head.substr(9, 3));
        std::size_t length = 0;
        if (const auto cl = r.head.find("Content-Length: "); cl != std::string::npos)
            length = std::stoul(r.head.substr(cl + 16));
        r.body = bytes.substr(end + 4, length);
        out.push_back(r);
        bytes.erase(0, end + 4 + length);
    }
    return out;
}

// Answers 200 with the path; remembers each path and the size of X-Big.
struct RecordingHandler {
    std::vector<std::string> paths;
    std::size_t bigHeader = 0;

    http::Handler handler() {
        return [this](http::ResponseWriter& w, const http::Request& r) -> asio::awaitable<void> {
            paths.push_back(r.path);
            bigHeader = r.headers.get("X-Big").size();
            if (r.path == "/throw") throw std::runtime_error("handler failed");
            w.header().set("Content-Type", "text/plain");
            (void)co_await w.write(r.path);
        };
    }
};

// Feeds the whole input, then the end of the stream, and returns the replies.
// Serves the stream on io in the background; ended turns true once
// serveStream returns. The arguments after ended are the caller's, who keeps
// them alive while io runs.
template <class... Args>
void serveInBackground(asio::io_context& io, TestStream& server, bool& ended, Args&... args) {
    asio::co_spawn(
        io,
        [&server, &ended, ... refs = std::ref(args)]() -> asio::awaitable<void> {
            co_await http::serveStream(server, refs.get()...);
            ended = true;
        },
        asio::detached);
}

std::vector<Reply> serve(const std::string& input, RecordingHandler& recorder) {
    asio::io_context io;
    TestStream server(io), client(io);
    server.connect(client);
    server.append(input);
    server.close_remote();
    const http::Handler handler = recorder.handler();
    bool ended = false;
    serveInBackground(io, server, ended, handler);
    io.run_for(10s);
    EXPECT_TRUE(ended);
    return splitReplies(std::string(client.str()));
}

const std::string host = "Host: 127.0.0.1\r\n";

TEST(ConnectionLoop, PipelinedRequestsAreAnsweredInOrderOverAnyStream) {
    RecordingHandler h;
    const auto replies = serve("GET /a HTTP/1.1\r\n" + host + "\r\n" +
                                   "POST /b HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello" +
                                   "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
                                   "GET /d HTTP/1.1\r\n" + host + "\r\n",
                               h);
    ASSERT_EQ(replies.size(), 4u);
    for (const auto& r : replies) EXPECT_EQ(r.status, 200);
    EXPECT_EQ(h.paths, (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
    EXPECT_EQ(replies[3].body, "/d");
}

TEST(ConnectionLoop, HeaderValuesAreBoundOnlyByTheHeadLimit) {
    RecordingHandler h;
    const std::string megabyte(1'000'000, 'a');
    auto replies = serve("GET /big HTTP/1.1\r\n" + host + "X-Big: " + megabyte + "\r\n\r\n", h);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(h.bigHeader, megabyte.size());

    // A name as long as that fails nothing either.
    replies = serve("GET /name HTTP/1.1\r\n" + host + std::string(70'000, 'N') + ": 1\r\n\r\n", h);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);

    replies = serve("GET /over HTTP/1.1\r\n" + host + "X-Big: " + std::string(http::maxHeaderBytes, 'a') + "\r\n\r\n", h);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 431);
    EXPECT_EQ(replies[0].body, "431 Request Header Fields Too Large");
}

// A coding other than a lone "chunked" leaves the end of the body unknown:
// the server refuses it and never reads the body as a next request.
TEST(ConnectionLoop, TransferCodingsOtherThanChunkedAreRefused) {
    const char* codings[] = {"gzip", "chunked, gzip", "xchunked", "gzip, chunked", "chunked\r\nTransfer-Encoding: chunked",
                             "identity", ""};
    for (const char* coding : codings) {
        RecordingHandler h;
        const std::string embedded = "POST /focus-lr HTTP/1.1\r\n" + host + "\r\n";
        const auto replies = serve("POST /status HTTP/1.1\r\n" + host + "Transfer-Encoding: " + coding + "\r\n\r\n" +
                                       embedded,
                                   h);
        ASSERT_EQ(replies.size(), 1u) << coding;
        EXPECT_EQ(replies[0].status, 501) << coding;
        EXPECT_EQ(replies[0].body, "501 Not Implemented: unsupported transfer encoding") << coding;
        EXPECT_NE(replies[0].head.find("Connection: close\r\n"), std::string::npos) << coding;
        EXPECT_TRUE(h.paths.empty()) << coding;
    }
}

TEST(ConnectionLoop, ABodyBeyondTheDrainLimitEndsTheConnection) {
    RecordingHandler h;
    const std::size_t size = http::maxDrainedBody + 1;
    const auto replies = serve("POST /a HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(size) + "\r\n\r\n" +
                                   std::string(size, 'x') + "GET /b HTTP/1.1\r\n" + host + "\r\n",
                               h);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(h.paths, std::vector<std::string>{"/a"});
}

TEST(ConnectionLoop, AThrowingHandlerEndsOnlyItsConnection) {
    RecordingHandler h;
    const auto replies = serve("GET /throw HTTP/1.1\r\n" + host + "\r\nGET /next HTTP/1.1\r\n" + host + "\r\n", h);
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(h.paths, std::vector<std::string>{"/throw"});
}

// A client that goes on sending after a reply that closes: the server
// reads for at most the linger time and at most the linger bytes.
TEST(ConnectionLoop, LingeringCloseEndsByTimeOrByBytes) {
    struct Case {
        const char* name;
        std::chrono::milliseconds lingerTime;
        std::size_t lingerBytes;
        std::size_t chunk;                   // bytes per send
        std::chrono::milliseconds pause;     // between sends
        bool once;                           // one send, far beyond the byte bound, then silence
    } cases[] = {
        {"flood, bounded by bytes", 1h, 64 * 1024, 1024 * 1024, 0ms, true},
        {"flood, bounded by time", 100ms, SIZE_MAX, 16 * 1024, 0ms, false},
        {"trickle, bounded by time", 100ms, 256 * 1024, 1, 10ms, false},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        TestStream server(io), client(io);
        server.connect(client);
        const std::string request = "garbage\r\n\r\n";
        server.append(request);
        http::ServerLimits limits;
        limits.lingerTime = c.lingerTime;
        limits.lingerBytes = c.lingerBytes;
        bool ended = false;
        RecordingHandler h;
        const http::Handler handler = h.handler();
        serveInBackground(io, server, ended, handler, limits);
        std::size_t sent = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer pause(io);
                // Starts once the reply is out, so that the server's reads
                // before the linger take the request alone.
                while (client.buffer().size() == 0) co_await asio::post(io, asio::use_awaitable);
                const std::string chunk(c.chunk, 'x');
                while (!ended) {
                    client.write_some(asio::buffer(chunk));
                    sent += chunk.size();
                    if (c.once) break;
                    pause.expires_after(c.pause);
                    co_await pause.async_wait(asio::use_awaitable);
                }
            },
            asio::detached);
        io.run_for(10s);
        EXPECT_TRUE(ended) << c.name;
        EXPECT_EQ(splitReplies(std::string(client.str())).at(0).status, 400) << c.name;
        const std::size_t lingered = server.nread_bytes() - request.size();
        EXPECT_LE(lingered, c.lingerBytes) << c.name;
        EXPECT_GT(sent, 0u) << c.name;
        if (c.lingerTime == 1h) {
            EXPECT_EQ(lingered, c.lingerBytes) << c.name;
        }
    }
}

// A handler that waits for the client's leaving, as an event stream does:
// the connection's read ends the wait when the client closes, or when it
// sends more than a reply in progress lets it.
TEST(ConnectionLoop, AReplyThatWatchesTheClientEndsWhenTheClientGoes) {
    struct Case {
        const char* name;
        std::size_t sent;  // bytes after the request, in 64 KiB pieces
        bool closes;       // the client closes after sending them
        bool gone;
    } cases[] = {
        {"closed", 0, true, true},
        {"up to the limit, still there", http::maxDrainedBody, false, false},
        {"beyond the limit", http::maxDrainedBody + 1, false, true},
        {"beyond the limit with the request", http::maxDrainedBody + 1, true, true},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        TestStream server(io), client(io);
        server.connect(client);
        bool watching = false;
        bool gone = false;
        bool ended = false;
        const http::Handler handler = [&](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
            (void)co_await w.flush();
            watching = true;
            co_await w.clientGone();
            gone = true;
        };
        serveInBackground(io, server, ended, handler);
        // Part of what is sent may arrive with the request, before the watch.
        std::string input = "GET /events HTTP/1.1\r\n" + host + "\r\n" + std::string(std::min<std::size_t>(c.sent, 1000), 'x');
        client.write_some(asio::buffer(input));
        io.run_for(100ms);
        ASSERT_TRUE(watching) << c.name;
        for (std::size_t left = c.sent - std::min<std::size_t>(c.sent, 1000); left > 0;) {
            const std::size_t n = std::min<std::size_t>(left, 65536);
            client.write_some(asio::buffer(std::string(n, 'x')));
            left -= n;
            io.run_for(10ms);
        }
        if (c.closes) client.close();
        io.run_for(200ms);
        EXPECT_EQ(gone, c.gone) << c.name;
        EXPECT_EQ(ended, c.gone) << c.name;
        EXPECT_TRUE(std::string(client.str()).starts_with("HTTP/1.1 200 OK\r\n")) << c.name;
    }
}

// The watch's read refers to the connection's frame, which a throwing
// handler unwinds: the read ends first (ASan sees it otherwise).
TEST(ConnectionLoop, AHandlerThatThrowsWhileWatchingEndsItsConnection) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    TestStream server(io), client(io);
    server.connect(client);
    const http::Handler handler = [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        pause.expires_after(20ms);
        co_await (pause.async_wait(asio::use_awaitable) || w.clientGone());
        throw std::runtime_error("handler failed");
    };
    bool ended = false;
    serveInBackground(io, server, ended, handler);
    client.write_some(asio::buffer("GET /events HTTP/1.1\r\n" + host + "\r\n"));
    io.run_for(500ms);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(std::string(client.str()).empty());
}

// The accept loop chooses a connection to evict from what it saw; the
// connection decides on its own thread. One that has begun a request by
// then answers it whole; a head that arrives after the decision is dropped,
// as a close for idleness would drop it.
TEST(ConnectionLoop, EvictionNeverCutsAReplyThatBeganBeforeIt) {
    enum class When { idle, requestAlreadyRead, requestInProgress };
    struct Case {
        const char* name;
        When when;
        bool closes;      // the eviction is taken
        bool answered;    // the request sent is answered whole
        bool goesOn;      // a second request is answered too
    } cases[] = {
        {"idle: closed at once", When::idle, true, false, false},
        {"its head arriving: dropped, closed", When::requestAlreadyRead, true, false, false},
        {"a request in progress: declined", When::requestInProgress, false, true, true},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        TestStream server(io), client(io);
        server.connect(client);
        auto control = std::make_shared<http::ConnectionControl>(io.get_executor());
        bool handlerBegun = false;
        // As an action waits for the plugin, then answers in two writes.
        const http::Handler handler = [&](http::ResponseWriter& w, const http::Request& r) -> asio::awaitable<void> {
            handlerBegun = true;
            asio::steady_timer pause(co_await asio::this_coro::executor);
            pause.expires_after(20ms);
            co_await pause.async_wait(asio::use_awaitable);
            (void)co_await w.write("first part of " + r.path + ", ");
            (void)co_await w.flush();
            (void)co_await w.write("second part of " + r.path);
        };
        bool ended = false;
        const http::ServerLimits limits;
        serveInBackground(io, server, ended, handler, limits, *control);
        io.poll();
        std::optional<bool> taken;
        const auto evict = [&] {
            asio::co_spawn(io, [&]() -> asio::awaitable<void> { taken = co_await control->evict(0); }, asio::detached);
        };
        const std::string request = "GET /a HTTP/1.1\r\n" + host + "\r\n";
        if (c.when == When::idle) {
            evict();
        } else if (c.when == When::requestAlreadyRead) {
            // The eviction is decided before the read of the head completes.
            evict();
            client.write_some(asio::buffer(request));
        } else {
            client.write_some(asio::buffer(request));
            while (!handlerBegun) io.run_one();
            evict();
        }
        io.run_for(200ms);
        ASSERT_TRUE(taken.has_value()) << c.name;
        EXPECT_EQ(*taken, c.closes) << c.name;
        const std::string reply(client.str());
        EXPECT_EQ(reply.find("second part of /a") != std::string::npos && reply.ends_with("0\r\n\r\n"), c.answered)
            << c.name << ": " << reply;
        boost::system::error_code ignored;  // the server may have closed: then nothing answers
        client.write_some(asio::buffer("GET /b HTTP/1.1\r\n" + host + "\r\n"), ignored);
        io.run_for(200ms);
        EXPECT_EQ(std::string(client.str()).find("second part of /b") != std::string::npos, c.goesOn) << c.name;
        EXPECT_EQ(ended, !c.goesOn) << c.name;
    }
}

// The same order with a reply that lasts until the client leaves (an event
// stream): an eviction reported as taken ends the connection, so the server
// never holds one more stream than its cap for the stream's life.
TEST(ConnectionLoop, AnEvictionTakenAsAStreamsHeadArrivesEndsTheConnection) {
    asio::io_context io;
    TestStream server(io), client(io);
    server.connect(client);
    auto control = std::make_shared<http::ConnectionControl>(io.get_executor());
    bool handlerBegun = false;
    const http::Handler handler = [&](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
        handlerBegun = true;
        w.header().set("Content-Type", "text/event-stream");
        (void)co_await w.write(": hello\n\n");
        (void)co_await w.flush();
        co_await w.clientGone();
    };
    bool ended = false;
    const http::ServerLimits limits;
    serveInBackground(io, server, ended, handler, limits, *control);
    io.poll();
    std::optional<bool> taken;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { taken = co_await control->evict(0); }, asio::detached);
    client.write_some(asio::buffer("GET /events HTTP/1.1\r\n" + host + "\r\n"));
    io.run_for(500ms);
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(*taken);
    EXPECT_TRUE(ended) << "the connection outlived an eviction reported as taken";
    EXPECT_FALSE(handlerBegun);
    EXPECT_EQ(std::string(client.str()), "");
}

}  // namespace
