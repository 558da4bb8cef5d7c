/*
 * Runs http::ResponseFramer over a sink in memory and checks the bytes it puts out, how many sends
 * they took and whether the connection may be kept. frame() builds a framer, awaits a handler,
 * then finish(), and reads keepConnection() last; the Framed it returns can be split into head and
 * body at the first blank line. The flush test drives a framer itself, because it has to look at
 * the sink between calls. Request facts are written as {HEAD or not, version as 11 or 10,
 * keep-alive wanted}.
 */
#include "http/response_framer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

namespace {

namespace asio = boost::asio;

class MemorySink final : public http::ByteSink {
public:
    std::string bytes;
    int sends = 0;
    int failFrom = 0;  // the first send that fails, as a broken connection would; 0 for none
    asio::awaitable<text::Error> send(std::span<const asio::const_buffer> buffers) override {
        // Counted before the failure check, so the failing send is included: with failFrom 2 the
        // first send is stored, the second fails and sends stands at 2.
        ++sends;
        // Since sends only grows, every send after the first failure fails too, and none of them
        // adds to bytes.
        if (failFrom > 0 && sends >= failFrom) co_return text::Error("send: connection reset");
        for (const auto& b : buffers) bytes.append(static_cast<const char*>(b.data()), b.size());
        co_return text::Error();
    }
};

struct Framed {
    std::string bytes;
    bool keep = false;
    int sends = 0;
    // Needs the blank line to be there: without it npos + 4 wraps round to 3, and head() would
    // return the first three bytes.
    std::string head() const { return bytes.substr(0, bytes.find("\r\n\r\n") + 4); }
    std::string body() const { return bytes.substr(bytes.find("\r\n\r\n") + 4); }
};

// Runs a handler-like function against a framer and returns what went out.
Framed frame(http::RequestFacts facts, std::function<asio::awaitable<void>(http::ResponseFramer&)> handler,
             int failFrom = 0) {
    // The coroutine below holds these locals by reference, which works because io.run() returns
    // only when it has ended. An exception from the handler would be dropped by asio::detached and
    // leave keep false.
    asio::io_context io;
    MemorySink sink;
    sink.failFrom = failFrom;
    Framed out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            http::ResponseFramer framer(sink, facts);
            co_await handler(framer);
            // The length of a held body and the end of a chunked one are known only here, and so
            // is a body shorter than declared; keepConnection() is therefore asked afterwards.
            co_await framer.finish();
            out.keep = framer.keepConnection();
        },
        asio::detached);
    io.run();
    out.bytes = sink.bytes;
    out.sends = sink.sends;
    return out;
}

std::function<asio::awaitable<void>(http::ResponseFramer&)> writes(std::string body) {
    // The coroutine reads body from the lambda object, not from its own frame, so the
    // std::function must outlive the run. In frame() it is a parameter and does.
    return [body](http::ResponseFramer& w) -> asio::awaitable<void> { (void)co_await w.write(body); };
}

TEST(ResponseFramer, BodyWithinHoldGetsContentLengthAndSniffedTypeInOneWrite) {
    // 2048 bytes is the longest body still held back for its length; LongerBodyIsChunkedForHttp11
    // takes one byte more and pins the other side of the limit.
    const Framed f = frame({false, 11, true}, writes(std::string(2048, 'a')));
    EXPECT_TRUE(f.bytes.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(f.head().find("Content-Length: 2048\r\n"), std::string::npos);
    EXPECT_NE(f.head().find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(f.head().find("Date: "), std::string::npos);
    EXPECT_EQ(f.head().find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(f.body(), std::string(2048, 'a'));
    EXPECT_EQ(f.sends, 1);
    EXPECT_TRUE(f.keep);
}

// A body longer than the hold, in one write with nothing held: the type is
// sniffed from the written bytes themselves.
TEST(ResponseFramer, ALongBodyInOneWriteIsSniffedFromItsOwnBytes) {
    const Framed f = frame({false, 11, true}, writes("<html>" + std::string(5000, 'x')));
    EXPECT_NE(f.head().find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << f.head();
}

TEST(ResponseFramer, LongerBodyIsChunkedForHttp11) {
    const Framed f = frame({false, 11, true}, writes(std::string(2049, 'b')));
    EXPECT_NE(f.head().find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(f.head().find("Content-Length"), std::string::npos);
    // A chunk starts with its size in hex: 2049 is 8 * 256 + 1, so 801. The chunk of size 0 and an
    // empty line end the body.
    EXPECT_EQ(f.body(), "801\r\n" + std::string(2049, 'b') + "\r\n0\r\n\r\n");
    EXPECT_TRUE(f.keep);
}

TEST(ResponseFramer, LongerBodyEndsTheConnectionForHttp10) {
    // HTTP/1.0 has no chunks, so without a length only the end of the connection can mark the end
    // of the body. That overrides the keep-alive asked for here.
    const Framed f = frame({false, 10, true}, writes(std::string(2049, 'c')));
    EXPECT_EQ(f.head().find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(f.head().find("Content-Length"), std::string::npos);
    EXPECT_EQ(f.body(), std::string(2049, 'c'));
    EXPECT_FALSE(f.keep);
}

TEST(ResponseFramer, HandlerContentLengthIsKeptAndCutsExcess) {
    const Framed f = frame({false, 11, true}, [](http::ResponseFramer& w) -> asio::awaitable<void> {
        w.header().set("Content-Length", "3000");
        w.header().set("Content-Type", "application/octet-stream");
        (void)co_await w.write(std::string(2500, 'x'));
        // 2500 of the 3000 declared bytes are gone, so 500 of these 1000 are taken and the rest
        // reported as an error. The client still gets exactly 3000, which is why the connection
        // can be kept.
        const http::WriteResult r = co_await w.write(std::string(1000, 'y'));
        EXPECT_EQ(r.written, 500u);
        EXPECT_TRUE(r.error);
    });
    EXPECT_NE(f.head().find("Content-Length: 3000\r\n"), std::string::npos);
    EXPECT_EQ(f.head().find("chunked"), std::string::npos);
    EXPECT_EQ(f.body(), std::string(2500, 'x') + std::string(500, 'y'));
    EXPECT_TRUE(f.keep);
}

TEST(ResponseFramer, BodyOfExactlyTheDeclaredLengthIsNoError) {
    const Framed f = frame({false, 11, true}, [](http::ResponseFramer& w) -> asio::awaitable<void> {
        w.header().set("Content-Length", "5");
        const http::WriteResult r = co_await w.write("12345");
        EXPECT_EQ(r.written, 5u);
        EXPECT_FALSE(r.error);
    });
    EXPECT_EQ(f.body(), "12345");
    EXPECT_TRUE(f.keep);
}

TEST(ResponseFramer, ShortBodyAgainstDeclaredLengthClosesConnection) {
    const Framed f = frame({false, 11, true}, [](http::ResponseFramer& w) -> asio::awaitable<void> {
        w.header().set("Content-Length", "10");
        (void)co_await w.write("12345");
    });
    // Five of the ten promised bytes never come. On a kept connection the client would take the
    // start of the next reply for them.
    EXPECT_FALSE(f.keep);
}

TEST(ResponseFramer, NoBodyStatusesAndHead) {
    struct Case {
        const char* name;
        http::RequestFacts facts;
        int status;
        bool contentLength;
    } cases[] = {
        {"204", {false, 11, true}, 204, false},
        {"304", {false, 11, true}, 304, false},
        {"HEAD 200", {true, 11, true}, 200, true},
    };
    for (const auto& c : cases) {
        const Framed f = frame(c.facts, [&](http::ResponseFramer& w) -> asio::awaitable<void> {
            w.header().set("Content-Type", "text/html");
            // The handler writes a body whatever the status; the framer has to drop it for 204,
            // 304 and HEAD.
            w.writeHeader(c.status);
            (void)co_await w.write("hello");
        });
        EXPECT_EQ(f.body(), "") << c.name;
        // Only HEAD keeps the length, that of the five bytes GET would have sent.
        EXPECT_EQ(f.head().find("Content-Length") != std::string::npos, c.contentLength) << c.name;
        if (c.status == 204) { EXPECT_EQ(f.head().find("Content-Type"), std::string::npos); }
    }
}

// The head of a HEAD reply is the one GET gets for the same writes: the
// same framing headers and the same sniffed type, and no body.
TEST(ResponseFramer, HeadAnswersTheHeadOfGet) {
    using Writes = std::function<asio::awaitable<void>(http::ResponseFramer&)>;
    // Flushes before any write, so the head has to leave with no body to measure or sniff.
    const Writes flushed = [](http::ResponseFramer& w) -> asio::awaitable<void> {
        w.header().set("Content-Type", "text/event-stream");
        (void)co_await w.flush();
    };
    const Writes declared = [](http::ResponseFramer& w) -> asio::awaitable<void> {
        w.header().set("Content-Length", "3000");
        (void)co_await w.write(std::string(3000, 'd'));
    };
    const struct {
        const char* name;
        Writes writes;
    } replies[] = {
        {"small, sniffed", writes("<html><p>hi</p>")},
        {"beyond the hold, no length", writes("<html>" + std::string(5000, 'x'))},
        {"declared length", declared},
        {"flushed stream", flushed},
    };
    // Cuts the whole Date line, its line end included, as two runs may fall in different seconds.
    // With "Date: X" at 17 the line end is at 24, so 24 + 2 - 17 = 9 characters go.
    const auto withoutDate = [](std::string head) {
        const auto at = head.find("Date: ");
        return at == std::string::npos ? head : head.erase(at, head.find("\r\n", at) + 2 - at);
    };
    for (const int version : {11, 10}) {
        for (const auto& r : replies) {
            const Framed get = frame({false, version, true}, r.writes);
            const Framed head = frame({true, version, true}, r.writes);
            EXPECT_EQ(withoutDate(head.head()), withoutDate(get.head())) << r.name << " HTTP/" << version;
            // Nothing may follow the blank line, not even the closing chunk of a chunked reply.
            EXPECT_EQ(head.bytes, head.head()) << r.name << " HTTP/" << version;
            // For HTTP/1.0 without a length GET gives up the connection, and HEAD has to do the
            // same although it sends no body.
            EXPECT_EQ(head.keep, get.keep) << r.name << " HTTP/" << version;
        }
    }
}

TEST(ResponseFramer, StatusDefaultsTo200AndLaterStatusesAreIgnored) {
    const Framed f = frame({false, 11, true}, [](http::ResponseFramer& w) -> asio::awaitable<void> {
        (void)co_await w.write("");
        // The empty write before this has already settled the status as 200, though it carried no
        // bytes.
        w.writeHeader(500);
    });
    EXPECT_TRUE(f.bytes.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(f.head().find("Content-Length: 0\r\n"), std::string::npos);
}

// The header is checked where it departs from the version's default: HTTP/1.1 keeps a connection
// unless told to close, HTTP/1.0 closes it unless told to keep it.
TEST(ResponseFramer, ConnectionHeaders) {
    const Framed close11 = frame({false, 11, false}, writes("x"));
    EXPECT_NE(close11.head().find("Connection: close\r\n"), std::string::npos);
    EXPECT_FALSE(close11.keep);
    const Framed keep10 = frame({false, 10, true}, writes("x"));
    EXPECT_NE(keep10.head().find("Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_TRUE(keep10.keep);
}

// Once a send has failed, whichever part of the reply it carried, nothing
// more is sent and the connection ends with the reply.
TEST(ResponseFramer, AFailedSendEndsTheConnection) {
    using Writes = std::function<asio::awaitable<void>(http::ResponseFramer&)>;
    // The first write exceeds the hold, so it leaves at once together with the head; "more" is
    // then the second send. With failFrom 2, "again" and the closing chunk must not reach the
    // sink.
    const Writes chunks = [](http::ResponseFramer& w) -> asio::awaitable<void> {
        (void)co_await w.write(std::string(2049, 'a'));
        (void)co_await w.write("more");
        (void)co_await w.write("again");
    };
    const Writes flushed = [](http::ResponseFramer& w) -> asio::awaitable<void> {
        (void)co_await w.write("one");
        (void)co_await w.flush();
        (void)co_await w.write("two");
    };
    const struct {
        const char* name;
        Writes writes;
        // Also the total number of sends expected, because the failing one has to be the last.
        int failFrom;
    } cases[] = {
        {"the whole reply in one send", writes("short"), 1},
        {"the head with the first chunk", chunks, 1},
        {"a later chunk", chunks, 2},
        {"the last chunk", writes(std::string(2049, 'b')), 2},
        {"a flush", flushed, 1},
    };
    for (const auto& c : cases) {
        const Framed f = frame({false, 11, true}, c.writes, c.failFrom);
        EXPECT_FALSE(f.keep) << c.name;
        EXPECT_EQ(f.sends, c.failFrom) << c.name;
    }
}

// A trickling reply: each flush puts everything written so far on the
// wire at once, and the body ends with the reply, never with a length.
TEST(ResponseFramer, FlushSendsHeldBytesAtOnce) {
    struct Case {
        const char* name;
        http::RequestFacts facts;
        std::string afterFirstFlush;  // the bytes after the head, once flushed
        bool keep;
    } cases[] = {
        {"HTTP/1.1 chunks", {false, 11, true}, "3\r\none\r\n", true},
        {"HTTP/1.0 ends with the connection", {false, 10, true}, "one", false},
        {"HEAD sends the head alone", {true, 11, true}, "", true},
    };
    for (const auto& c : cases) {
        // Set up by hand as in frame(), which shows the sink only after the reply has ended.
        asio::io_context io;
        MemorySink sink;
        std::string afterFlush;
        std::string afterSecond;
        bool keep = false;
        text::Error flushError;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                http::ResponseFramer framer(sink, c.facts);
                framer.header().set("Content-Type", "text/event-stream");
                EXPECT_FALSE((co_await framer.write("one")).error);
                flushError = co_await framer.flush();
                // Copied before the next write, so that the bytes seen here can only come from the
                // flush.
                afterFlush = sink.bytes;
                EXPECT_FALSE((co_await framer.write("two")).error);
                // No second flush comes before this copy: once the head is out, a small write is
                // no longer held.
                afterSecond = sink.bytes;
                co_await framer.finish();
                keep = framer.keepConnection();
            },
            asio::detached);
        io.run();
        ASSERT_FALSE(flushError) << c.name;
        const std::size_t headEnd = afterFlush.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << c.name;
        const std::string head = afterFlush.substr(0, headEnd + 4);
        EXPECT_EQ(afterFlush.substr(headEnd + 4), c.afterFirstFlush) << c.name;
        // The head left before the full length was known, so it cannot state one, for HEAD either.
        EXPECT_EQ(head.find("Content-Length"), std::string::npos) << c.name;
        if (c.facts.isHead) EXPECT_EQ(afterSecond, afterFlush) << c.name;
        else EXPECT_NE(afterSecond.find("two"), std::string::npos) << c.name;
        EXPECT_EQ(keep, c.keep) << c.name;
    }
}

}  // namespace
