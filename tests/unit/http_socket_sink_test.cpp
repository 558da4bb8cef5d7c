// How a connection's bytes leave: a file range through the socket sink, by
// the system or, once the process copies, through the program; and what
// makes the process switch to copying.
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

namespace {

namespace asio = boost::asio;

std::string contents(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 17 % 241);
    return s;
}

// One reply on a real connection: the range goes through writeFile, and
// where that declines the handler copies it, as the file server does.
TEST(SocketSink, AFileRangeArrivesWholeWhicheverWayItLeaves) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("http-socket-sink-" + std::to_string(platform::processId()) + ".bin");
    const std::string data = contents(500'000);
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    }
    const std::int64_t offset = 3000, length = 400'000;
    for (const bool copying : {true, false}) {
        SCOPED_TRACE(copying ? "copying" : "by the system");
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket server = acceptor.accept();
        auto control = std::make_shared<http::ConnectionControl>(io.get_executor());
        const http::ServerLimits limits;
        http::FileSendSwitch fileSends(!copying);
        std::string received;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                http::StreamSink<asio::ip::tcp::socket> sink(server, *control, limits, fileSends);
                http::ResponseFramer framer(sink, http::RequestFacts{false, 11, true});
                framer.header().set("Content-Type", "application/octet-stream");
                framer.header().set("Content-Length", std::to_string(length));
                platform::OpenResult opened = platform::openForServing(path.string());
                EXPECT_TRUE(opened.file);
                const http::FileWriteResult r = co_await framer.writeFile(*opened.file, offset, length);
                EXPECT_EQ(r.declined, copying);
                if (r.declined) {
                    // Copying asks the system nothing, so nothing has moved the position.
                    EXPECT_FALSE(r.positionMayHaveMoved);
                    std::string range(static_cast<std::size_t>(length), '\0');
                    EXPECT_FALSE(opened.file->seek(offset));
                    std::size_t got = 0;
                    while (got < range.size()) {
                        const auto read = opened.file->read(range.data() + got, range.size() - got);
                        if (read.error || read.value == 0) break;
                        got += read.value;
                    }
                    EXPECT_FALSE((co_await framer.write(range)).error);
                } else {
                    EXPECT_FALSE(r.error) << r.error.message();
                    EXPECT_EQ(r.written, length);
                }
                co_await framer.finish();
                EXPECT_TRUE(framer.keepConnection());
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
        ASSERT_NE(bodyAt, std::string::npos);
        EXPECT_EQ(received.substr(bodyAt + 4), data.substr(static_cast<std::size_t>(offset), length));
        EXPECT_EQ(fileSends.copying(), copying);
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// One file the system refuses is that file's matter; a system without the
// call sends no file, and stays so.
TEST(SocketSink, OnlyAMissingCallSwitchesTheProcessToCopying) {
    const auto outcome = [](bool unsupported, bool noSuchCall, const char* why) {
        http::FileSendOutcome out;
        out.unsupported = unsupported;
        out.noSuchCall = noSuchCall;
        out.asked = true;
        out.error = text::Error(why);
        return out;
    };
    struct Case {
        const char* name;
        http::FileSendOutcome out;
        bool copying;
    };
    const Case cases[] = {
        {"sent", outcome(false, false, ""), false},
        {"one file refused", outcome(true, false, "sendfile /x: Invalid argument"), false},
        {"the connection failed", outcome(false, false, "write tcp: Broken pipe"), false},
        {"no such call", outcome(true, true, "sendfile /x: Function not implemented"), true},
    };
    for (const Case& c : cases) {
        http::FileSendSwitch fileSends(true);
        fileSends.record(c.out);
        EXPECT_EQ(fileSends.copying(), c.copying) << c.name;
        fileSends.record(outcome(false, false, ""));
        EXPECT_EQ(fileSends.copying(), c.copying) << c.name << ", then a file sent";
    }
}

}  // namespace
