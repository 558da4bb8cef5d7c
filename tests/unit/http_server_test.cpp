// A real server on a loopback port with short limits: head and idle time
// limits, the connection cap and its eviction, exception containment.
#include "http/server.hpp"
#include "http/websocket_upgrade.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Requests to /slow that have reached the handler, so that a test knows the
// server has read them.
std::atomic<int> slowRequestsBegun{0};

// Polls until the predicate holds or the time is up.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
}

// The threads that have run a handler for /thread.
std::mutex handlerThreadsMutex;
std::set<std::thread::id> handlerThreads;

// The file /file answers with; empty until a test makes it.
std::string servedFilePath;

// Sends the file as the file server does.
asio::awaitable<void> serveTheFile(http::ResponseWriter& w) {
    platform::OpenResult opened = platform::openForServing(servedFilePath);
    if (!opened.file) {
        co_await http::plainTextError(w, 500, opened.error.error.message());
        co_return;
    }
    const std::int64_t size = opened.file->info().value.size;
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Length", std::to_string(size));
    (void)co_await w.writeFile(*opened.file, 0, size);  // the server closes a connection whose write failed
}

// /socket?quiet and /socket?busy become WebSockets that echo;
// /slow?<ms> answers after that many milliseconds; /throw throws from the
// handler; /escape throws from a completion outside any connection; /big?<n>
// answers n bytes of 'b' with a length; /file answers servedFilePath;
// /thread notes the thread that runs it;
// anything else answers 200 "ok" at once.
asio::awaitable<void> testHandler(http::ResponseWriter& w, const http::Request& r) {
    if (r.path == "/slow") {
        ++slowRequestsBegun;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(std::stoi(r.rawQuery)));
        co_await timer.async_wait(asio::use_awaitable);
    } else if (r.path == "/throw") {
        throw std::runtime_error("handler failed");
    } else if (r.path == "/escape") {
        asio::post(co_await asio::this_coro::executor, [] { throw std::runtime_error("completion failed"); });
    } else if (r.path == "/thread") {
        const std::lock_guard lock(handlerThreadsMutex);
        handlerThreads.insert(std::this_thread::get_id());
    } else if (r.path == "/file") {
        co_await serveTheFile(w);
        co_return;
    } else if (r.path == "/socket" && r.upgrade) {
        // A WebSocket that echoes what it reads, quiet or busy as asked.
        const bool quiet = r.rawQuery == "quiet";
        r.upgrade->claim(
            [quiet](http::MessageSocket& socket) -> asio::awaitable<void> {
                socket.setQuiet(quiet);
                for (;;) {
                    http::MessageSocket::ReadResult message = co_await socket.read();
                    if (message.ended || co_await socket.send(message.data)) co_return;
                }
            },
            {});
        co_return;
    } else if (r.path == "/big") {
        std::size_t left = std::stoul(r.rawQuery);
        w.header().set("Content-Length", std::to_string(left));
        const std::string chunk(65536, 'b');
        while (left > 0) {
            const std::size_t n = std::min(left, chunk.size());
            if ((co_await w.write(std::string_view(chunk).substr(0, n))).error) co_return;
            left -= n;
        }
        co_return;
    }
    w.header().set("Content-Type", "text/plain");
    (void)co_await w.write("ok");
}

class RunningServer {
public:
    explicit RunningServer(http::ServerLimits limits) : server_(testHandler, limits) {
        const text::Error e = server_.listen(0);
        EXPECT_FALSE(e) << e.message();
        thread_ = std::thread([this] { (void)server_.serve(); });
    }
    ~RunningServer() {
        server_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return server_.port(); }

private:
    http::Server server_;
    std::thread thread_;
};

// A blocking client whose reads give up after a time.
// One read of what arrives on the socket before the deadline; timedOut
// when nothing came by then.
struct ReadOnce {
    std::size_t got = 0;
    boost::system::error_code error;
    bool timedOut = false;
};

ReadOnce readOnceUntil(asio::io_context& io, tcp::socket& socket, asio::mutable_buffer into,
                       std::chrono::steady_clock::time_point deadline) {
    ReadOnce r;
    bool done = false;
    socket.async_read_some(into, [&](boost::system::error_code ec, std::size_t n) {
        done = true;
        r.error = ec;
        r.got = n;
    });
    io.restart();
    io.run_until(deadline);
    if (!done) {
        socket.cancel();
        io.restart();
        io.run();
        r.timedOut = r.error == asio::error::operation_aborted;
    }
    return r;
}

class Client {
public:
    explicit Client(std::uint16_t port) {
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }

    // False when the server has closed the connection.
    bool send(const std::string& bytes) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
        return !ec;
    }

    // One reply's status, or nothing when the connection ends or the time
    // passes first.
    std::optional<int> readStatus(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
                const int status = std::stoi(buffer_.substr(9, 3));
                std::size_t length = 0;
                if (const auto cl = buffer_.find("Content-Length: "); cl < end) length = std::stoul(buffer_.substr(cl + 16));
                if (buffer_.size() >= end + 4 + length) {
                    buffer_.erase(0, end + 4 + length);
                    return status;
                }
            }
            if (!readSome(deadline)) return std::nullopt;
        }
    }

    // True when the server closes the connection within the time; what it
    // sent before is dropped.
    bool closedWithin(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readSome(deadline)) {
        }
        return closed_;
    }

    bool closed() const { return closed_; }

    // Whether a WebSocket echoes a short text frame (masked, as clients send).
    bool echoes(const std::string& text) {
        if (!send(std::string("\x81") + static_cast<char>(0x80 | text.size()) + std::string(4, '\0') + text)) return false;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        const std::string expected = std::string("\x81") + static_cast<char>(text.size()) + text;
        while (buffer_.size() < expected.size())
            if (!readSome(deadline)) return false;
        const bool same = buffer_.substr(0, expected.size()) == expected;
        buffer_.erase(0, expected.size());
        return same;
    }

    // The status code of the close frame the server sends next, if one comes.
    std::optional<int> closeFrameCode() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            // Server frames are unmasked; a close frame's payload starts with its code.
            if (buffer_.size() >= 4 && static_cast<unsigned char>(buffer_[0]) == 0x88)
                return static_cast<unsigned char>(buffer_[2]) << 8 | static_cast<unsigned char>(buffer_[3]);
            if (buffer_.size() >= 2 && static_cast<unsigned char>(buffer_[0]) != 0x88) {
                const std::size_t frame = 2 + (static_cast<unsigned char>(buffer_[1]) & 0x7f);
                if (buffer_.size() < frame && !readSome(deadline)) return std::nullopt;
                if (buffer_.size() >= frame) buffer_.erase(0, frame);
                continue;
            }
            if (!readSome(deadline)) return std::nullopt;
        }
    }

private:
    // Appends what arrives before the deadline; false at the end of the
    // connection or when the time is up.
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        if (closed_) return false;
        char data[65536];
        const ReadOnce r = readOnceUntil(io_, socket_, asio::buffer(data), deadline);
        if (r.timedOut) return false;
        buffer_.append(data, r.got);
        if (r.error) closed_ = true;
        return !r.error;
    }

    asio::io_context io_;
    tcp::socket socket_{io_};
    std::string buffer_;
    bool closed_ = false;
};

const std::string hostField = "Host: 127.0.0.1\r\n";

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\n" + hostField + "\r\n"; }

http::ServerLimits shortLimits() {
    http::ServerLimits limits;
    limits.headTimeout = 300ms;
    limits.idleTimeout = 300ms;
    limits.lingerTime = 100ms;
    return limits;
}

TEST(Server, AHeadMustArriveWithinItsTime) {
    http::ServerLimits limits = shortLimits();
    limits.idleTimeout = 60s;
    RunningServer server(limits);

    Client half(server.port());
    half.send("GET /status HTTP/1.1\r\nHo");
    EXPECT_TRUE(half.closedWithin());

    // One byte at a time keeps nothing open: the time counts from the first.
    Client trickle(server.port());
    const std::string head = "GET /status HTTP/1.1\r\n" + hostField + "X-Pad: " + std::string(200, 'p') + "\r\n\r\n";
    bool cut = false;
    for (char c : head) {
        if (!trickle.send(std::string(1, c)) || trickle.closedWithin(20ms)) {
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut);
    EXPECT_TRUE(trickle.closed());
}

TEST(Server, IdleConnectionsCloseButRequestsInProgressDoNot) {
    RunningServer server(shortLimits());

    Client silent(server.port());
    EXPECT_TRUE(silent.closedWithin());

    Client kept(server.port());
    kept.send(get("/"));
    EXPECT_EQ(kept.readStatus(), 200);
    EXPECT_TRUE(kept.closedWithin());

    // Three idle times long, and still answered in full.
    Client slow(server.port());
    slow.send(get("/slow?900"));
    EXPECT_EQ(slow.readStatus(), 200);
}

TEST(Server, AtTheCapTheLongestIdleConnectionMakesRoom) {
    http::ServerLimits limits;
    limits.maxConnections = 3;
    RunningServer server(limits);

    // The oldest connection is busy, so it is not the one to go. The server
    // takes connections in the order they were made.
    const int begun = slowRequestsBegun;
    Client busy(server.port());
    busy.send(get("/slow?1500"));
    ASSERT_TRUE(waitUntil([&] { return slowRequestsBegun == begun + 1; }));
    Client idleOld(server.port());
    Client idleNew(server.port());

    Client fresh(server.port());
    fresh.send(get("/"));
    EXPECT_EQ(fresh.readStatus(), 200);
    EXPECT_TRUE(idleOld.closedWithin());
    EXPECT_EQ(busy.readStatus(), 200);
    idleNew.send(get("/"));
    EXPECT_EQ(idleNew.readStatus(), 200);
}

TEST(Server, AtTheCapWithEveryRequestInProgressANewClientIsToldSoAtOnce) {
    http::ServerLimits limits;
    limits.maxConnections = 2;
    RunningServer server(limits);
    const int begun = slowRequestsBegun;
    Client first(server.port()), second(server.port());
    first.send(get("/slow?3000"));
    second.send(get("/slow?3000"));
    ASSERT_TRUE(waitUntil([&] { return slowRequestsBegun == begun + 2; }));

    // Long before either slow reply: 503, and the connection ends.
    Client third(server.port());
    third.send(get("/"));
    EXPECT_EQ(third.readStatus(1s), 503);
    EXPECT_TRUE(third.closedWithin(1s));
    EXPECT_EQ(first.readStatus(), 200);
    EXPECT_EQ(second.readStatus(), 200);
    // With room again, a new client is served.
    Client fourth(server.port());
    fourth.send(get("/"));
    EXPECT_EQ(fourth.readStatus(), 200);
}

std::string socketHandshake(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\n" + hostField +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

TEST(Server, AtTheCapAQuietSocketMakesRoomAfterIdleConnectionsAndABusyOneNever) {
    http::ServerLimits limits;
    limits.maxConnections = 3;
    RunningServer server(limits);
    Client quiet(server.port());
    quiet.send(socketHandshake("/socket?quiet"));
    ASSERT_EQ(quiet.readStatus(), 101);
    Client busy(server.port());
    busy.send(socketHandshake("/socket?busy"));
    ASSERT_EQ(busy.readStatus(), 101);
    Client idle(server.port());

    // The idle connection is younger than the quiet socket, yet goes first.
    const int begun = slowRequestsBegun;
    Client fresh(server.port());
    fresh.send(get("/slow?2000"));
    EXPECT_TRUE(idle.closedWithin());
    ASSERT_TRUE(waitUntil([&] { return slowRequestsBegun == begun + 1; }));
    EXPECT_TRUE(quiet.echoes("still here"));

    // Nothing idle is left: the quiet socket makes room, the busy one stays.
    Client last(server.port());
    last.send(get("/"));
    EXPECT_EQ(last.readStatus(), 200);
    // It is told why, with a close frame, rather than dropped.
    EXPECT_EQ(quiet.closeFrameCode(), 1013);
    EXPECT_TRUE(quiet.closedWithin());
    EXPECT_TRUE(busy.echoes("busy"));
    EXPECT_EQ(fresh.readStatus(), 200);
}

TEST(Server, ExceptionsEndOnlyTheirConnection) {
    RunningServer server(http::ServerLimits{});
    for (const char* path : {"/throw", "/escape"}) {
        Client failing(server.port());
        failing.send(get(path));
        if (std::string(path) == "/throw") {
            EXPECT_EQ(failing.readStatus(), std::nullopt);
            EXPECT_TRUE(failing.closed());
        }
        Client next(server.port());
        next.send(get("/"));
        EXPECT_EQ(next.readStatus(), 200) << "after " << path;
    }
}

// New connections take the loops in turn, one loop per usable processor
// up to four, so that one busy connection leaves the others a thread.
TEST(Server, ConnectionsAreSpreadOverTheLoops) {
    const std::size_t loops = std::min(platform::usableProcessorCount(), 4u);
    {
        const std::lock_guard lock(handlerThreadsMutex);
        handlerThreads.clear();
    }
    RunningServer server(http::ServerLimits{});
    for (std::size_t i = 0; i < 2 * loops; ++i) {
        Client client(server.port());
        client.send(get("/thread"));
        EXPECT_EQ(client.readStatus(), 200);
    }
    const std::lock_guard lock(handlerThreadsMutex);
    EXPECT_EQ(handlerThreads.size(), loops);
}

// ---- replies the client stops taking

// A client with a small receive window that reads only when told to.
class WindowedReader {
public:
    explicit WindowedReader(std::uint16_t port) {
        socket_.open(tcp::v4());
        socket_.set_option(asio::socket_base::receive_buffer_size(4096));
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }

    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

    struct Outcome {
        std::size_t bodyBytes = 0;  // after the head
        bool closed = false;        // the server ended the connection
    };
    // Reads until the connection ends or wantBody body bytes have come in
    // all, at most `step` bytes at a time with `pause` between reads; gives
    // up when nothing arrives for five seconds.
    Outcome readBody(std::size_t wantBody, std::size_t step = 65536,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
        std::vector<char> data(step);
        while (!outcome_.closed && outcome_.bodyBytes < wantBody) {
            const ReadOnce r = readOnceUntil(io_, socket_, asio::buffer(data), std::chrono::steady_clock::now() + 5s);
            if (r.timedOut) break;
            const std::size_t got = r.got;
            if (!headDone_) {
                head_.append(data.data(), got);
                if (const auto end = head_.find("\r\n\r\n"); end != std::string::npos) {
                    headDone_ = true;
                    outcome_.bodyBytes = head_.size() - end - 4;
                }
            } else {
                outcome_.bodyBytes += got;
            }
            outcome_.closed = static_cast<bool>(r.error);
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
        return outcome_;
    }

private:
    asio::io_context io_;
    tcp::socket socket_{io_};
    std::string head_;
    bool headDone_ = false;
    Outcome outcome_;
};

constexpr std::size_t bigReply = 8 * 1024 * 1024;

// Removes the served file when the tests end.
struct ServedFileRemoval {
    ~ServedFileRemoval() {
        std::error_code ignored;
        if (!servedFilePath.empty()) std::filesystem::remove(servedFilePath, ignored);
    }
} servedFileRemoval;

// The same reply from memory and from a file, which leaves without copies.
std::vector<std::string> bigTargets() {
    if (servedFilePath.empty()) {
        // One per process: the builds' suites may run at the same time.
        const auto path = std::filesystem::temp_directory_path() /
                          ("http-server-test-" + std::to_string(platform::processId()) + ".bin");
        std::ofstream(path, std::ios::binary) << std::string(bigReply, 'f');
        servedFilePath = path.string();
    }
    return {"/big?" + std::to_string(bigReply), "/file"};
}

TEST(Server, AReplyTheClientStopsTakingEndsAfterTheStallLimit) {
    http::ServerLimits limits;
    limits.sendStallTimeout = 300ms;
    limits.stalledEviction = 60s;  // only the stall limit frees the one place
    limits.maxConnections = 1;
    RunningServer server(limits);

    {
        // Waiting on something else than the client is not a stalled send.
        Client waiting(server.port());
        waiting.send(get("/slow?900"));
        EXPECT_EQ(waiting.readStatus(), 200);
    }

    for (const std::string& target : bigTargets()) {
        WindowedReader stalled(server.port());
        stalled.send(get(target));
        // Its reply has begun: the one place is held by a request in
        // progress, so a new client is answered 503 at once (or served, if
        // the whole reply already sat in the system's buffers and the
        // connection was idle), and the place is free once the stalled reply
        // is given up.
        stalled.readBody(1, 1);
        Client other(server.port());
        other.send(get("/"));
        const std::optional<int> status = other.readStatus(1s);
        EXPECT_TRUE(status == 503 || status == 200) << target;
        std::this_thread::sleep_for(3 * limits.sendStallTimeout);
        const WindowedReader::Outcome outcome = stalled.readBody(bigReply);
        EXPECT_TRUE(outcome.closed) << target;
        EXPECT_LT(outcome.bodyBytes, bigReply) << target;
        Client fresh(server.port());
        fresh.send(get("/"));
        EXPECT_EQ(fresh.readStatus(), 200) << target;
    }
}

TEST(Server, ASlowButSteadyReaderGetsTheWholeReply) {
    http::ServerLimits limits;
    limits.sendStallTimeout = 300ms;
    RunningServer server(limits);
    WindowedReader slow(server.port());
    const std::size_t size = 1024 * 1024;
    slow.send(get("/big?" + std::to_string(size)));
    // A second or more in all, beyond the limit, never stalled for it.
    const WindowedReader::Outcome outcome = slow.readBody(size, 16384, 5ms);
    EXPECT_EQ(outcome.bodyBytes, size);
    EXPECT_FALSE(outcome.closed);
}

TEST(Server, AtTheCapTheLongestStalledReplyMakesRoom) {
    for (const std::string& target : bigTargets()) {
        http::ServerLimits limits;
        limits.maxConnections = 3;
        limits.stalledEviction = 300ms;
        RunningServer server(limits);

        // Holds its place long past the stall limit, so that on a loaded
        // machine too only an eviction can make room before it ends.
        Client busy(server.port());
        busy.send(get("/slow?5000"));
        WindowedReader stalledFirst(server.port());
        stalledFirst.send(get(target));
        // Its reply has begun, and stalls within moments; the margin orders
        // the two stalls. It is wide because under Wine the sends go through
        // a wineserver that other test processes share, which on a loaded
        // machine may push the first reply's last pieces a good while later.
        stalledFirst.readBody(1, 1);
        std::this_thread::sleep_for(1s);
        WindowedReader stalledSecond(server.port());
        stalledSecond.send(get(target));

        // Answered once the first stalled reply has stalled long enough.
        Client fresh(server.port());
        fresh.send(get("/"));
        EXPECT_EQ(fresh.readStatus(), 200) << target;
        const WindowedReader::Outcome first = stalledFirst.readBody(bigReply);
        EXPECT_TRUE(first.closed) << target;
        EXPECT_LT(first.bodyBytes, bigReply) << target;
        EXPECT_EQ(stalledSecond.readBody(bigReply).bodyBytes, bigReply) << target;
        EXPECT_EQ(busy.readStatus(10s), 200) << target;
    }
}

}  // namespace
