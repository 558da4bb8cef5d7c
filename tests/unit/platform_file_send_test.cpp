// Files handed to a socket by the system: which way file bodies leave on a
// Windows edition, and one step's bytes on a real connection, head first.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_send.hpp"
#include "platform/win32/file_send_path.hpp"

namespace {

namespace asio = boost::asio;
using platform::win32::ProductType;

// The choice depends on the product type alone. The value 7 has no enumerator in this table and
// must end like unknown, on the copying path, so an unexpected answer from the system does not
// switch TransmitFile on.
TEST(PlatformFileSend, OnlyServerEditionsHandFilesToTransmitFile) {
    struct Case {
        ProductType type;
        bool bySystem;
        std::string_view name, reason;
    };
    const Case cases[] = {
        {ProductType::workstation, false, "copy", "client-edition"},
        {ProductType::server, true, "transmitfile", "server-edition"},
        {ProductType::domainController, true, "transmitfile", "domain-controller"},
        {ProductType::unknown, false, "copy", "edition-unknown"},
        {static_cast<ProductType>(7), false, "copy", "edition-unknown"},
    };
    for (const Case& c : cases) {
        const platform::FileSendPath path = platform::win32::fileSendPathFor(c.type);
        EXPECT_EQ(path.bySystem, c.bySystem) << c.reason;
        EXPECT_EQ(path.name, c.name) << c.reason;
        EXPECT_EQ(path.reason, c.reason);
        EXPECT_TRUE(path.stepWaitsForReader) << c.reason;  // TransmitFile tells of its bytes only at its end
    }
}

// 31 and 253 share no factor, so the pattern repeats only after 253 bytes. A range sent from the
// wrong offset therefore shows: byte 0 is 0, while byte 5000 is 164.
std::string contents(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 31 % 253);
    return s;
}

// The system's own call, whatever this system decides for the process: the
// head, then the range, on a real connection, the step's count covering both.
TEST(PlatformFileSend, AStepSendsTheHeadThenTheRange) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("platform-file-send-" + std::to_string(platform::processId()) + ".bin");
    const std::string data = contents(300'000);
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is opened for sending.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 123\r\n\r\n";
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client then reads from local_endpoint().
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    // The blocking connect returns before accept() is called because the system completes the
    // connection in the listener's queue, so one thread can do both.
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();

    platform::OpenResult opened = platform::openForServing(path.string());
    ASSERT_TRUE(opened.file) << opened.error.error.message();
    const std::string expected = head + data.substr(5000, 100'000);
    std::size_t sent = 0;  // what the steps say went out, head and file
    std::string received(expected.size(), '\0');
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (sent < expected.size()) {
                // Splits the running total into its head and file parts. The head has 40 bytes, so
                // a total of 1040 means the head is done and 1000 file bytes are out: the next
                // step gets an empty head, offset 6000 and 99'000 bytes to go.
                const std::size_t headDone = std::min(sent, head.size());
                const std::int64_t fileDone = static_cast<std::int64_t>(sent - headDone);
                const platform::FileSendStep step = co_await platform::sendFileStep(
                    server, std::span<const char>(head.data() + headDone, head.size() - headDone), *opened.file,
                    5000 + fileDone, static_cast<std::size_t>(100'000 - fileDone));
                EXPECT_FALSE(step.error) << step.error.message();
                // After a full socket or a short step the writer waits for room. That suspension
                // also lets the reading coroutine run on the same thread and drain the connection.
                if (step.status == platform::FileSendStep::Status::wouldBlock ||
                    (step.status == platform::FileSendStep::Status::sent && step.sent < expected.size() - sent)) {
                    co_await server.async_wait(asio::socket_base::wait_write, asio::use_awaitable);
                } else if (step.status != platform::FileSendStep::Status::sent) {
                    ADD_FAILURE() << "status " << static_cast<int>(step.status);
                    co_return;
                }
                sent += step.sent;
            }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { co_await asio::async_read(client, asio::buffer(received), asio::use_awaitable); },
        asio::detached);
    // Returns once both coroutines have finished, so the counts and bytes below are final.
    io.run();
    EXPECT_EQ(sent, expected.size());
    EXPECT_EQ(received, expected);
    // Closed before the removal, since an open file can keep Windows from deleting it.
    opened.file.reset();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace
