// How a connection's bytes leave: a file range through the socket sink, by
// the system or through the program, as the connection decided.
#include "http/socket_sink.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "http/response_framer.hpp"

namespace {

namespace asio = boost::asio;

// The bytes step by 17 modulo 241 and repeat only every 241, so a range read from the wrong offset
// shows up: offset 3000 starts with 149, offset 0 with 0.
std::string contents(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 17 % 241);
    return s;
}

// One reply on a real connection: the range goes through writeFile, with
// the head before it, whichever way the connection sends files.
TEST(SocketSink, AFileRangeArrivesWholeWhicheverWayItLeaves) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("http-socket-sink-" + std::to_string(platform::processId()) + ".bin");
    const std::string data = contents(500'000);
    {
        // The temporary stream is closed at the end of this statement, so the data is written out
        // before the file is opened for serving.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    }
    // The range ends at 403,000 of 500,000 bytes, so the file has data on both sides that must not
    // be sent.
    const std::int64_t offset = 3000, length = 400'000;
    for (const bool copying : {true, false}) {
        SCOPED_TRACE(copying ? "copying" : "by the system");
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(io);
        // Connecting before accepting works on one thread because the listening acceptor queues
        // the connection; the other order would block forever in accept.
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket server = acceptor.accept();
        auto control = std::make_shared<http::ConnectionControl>(io.get_executor());
        const http::ServerLimits limits;
        std::string received;
        // Both coroutines use the locals by reference and start only in io.run(), which returns
        // once both are done, so the locals outlive them.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                http::StreamSink<asio::ip::tcp::socket> sink(server, *control, limits, !copying);
                http::ResponseFramer framer(sink, http::RequestFacts{false, 11, true});
                framer.header().set("Content-Type", "application/octet-stream");
                framer.header().set("Content-Length", std::to_string(length));
                platform::OpenResult opened = platform::openForServing(path.string());
                // EXPECT rather than ASSERT, because ASSERT expands to a plain return, which a
                // coroutine may not contain.
                EXPECT_TRUE(opened.file);
                const http::FileWriteResult r = co_await framer.writeFile(*opened.file, offset, length);
                EXPECT_FALSE(r.error) << r.error.message();
                EXPECT_EQ(r.written, length);
                co_await framer.finish();
                EXPECT_TRUE(framer.keepConnection());
                // Ends the stream for the client, whose loop reads until an error; otherwise
                // io.run() would never return.
                server.shutdown(asio::socket_base::shutdown_send);
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                char buffer[65536];
                for (;;) {
                    auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer),
                                                                   asio::as_tuple(asio::use_awaitable));
                    received.append(buffer, n);
                    if (ec) co_return;
                }
            },
            asio::detached);
        io.run();
        const std::size_t bodyAt = received.find("\r\n\r\n");
        // Without a head the test stops here, because npos + 4 would wrap to 3.
        ASSERT_NE(bodyAt, std::string::npos);
        EXPECT_EQ(received.substr(bodyAt + 4), data.substr(static_cast<std::size_t>(offset), length));
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace
