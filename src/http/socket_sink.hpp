#pragma once
// How a reply's bytes leave: socket writes that tell the connection of their
// progress, file ranges handed to the system where it can send them without
// copies, and the switch to copying where it cannot.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/connection.hpp"
#include "http/file_send_loop.hpp"
#include "http/response_framer.hpp"

namespace http {

namespace socket_sink_detail {

using error_code = boost::system::error_code;
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace socket_sink_detail

std::string stallText(std::chrono::milliseconds limit);

// Whether file ranges are handed to the system or copied through the
// program. It starts as the platform decided at start-up. A file that one
// system cannot send (a file system that refuses, a locked range) is copied
// on its own; only a system that lacks the call switches every later file
// to copying, logged once.
class FileSendSwitch {
public:
    explicit FileSendSwitch(bool bySystem) : copying_(!bySystem) {}
    bool copying() const { return copying_.load(std::memory_order_relaxed); }
    // Takes in how one file send went.
    void record(const FileSendOutcome& out);

private:
    std::atomic<bool> copying_;
};

// The process's own, shared by every connection.
FileSendSwitch& processFileSends();

// The steps of a file send on a TCP socket.
struct SocketFileSender {
    asio::ip::tcp::socket& socket;
    platform::ReadableFile& file;
    ConnectionControl& control;
    std::chrono::milliseconds stallLimit;

    asio::awaitable<platform::FileSendStep> step(std::int64_t offset, std::size_t count, std::span<const char> head) {
        return platform::sendFileStep(socket, file, offset, count, head);
    }
    asio::awaitable<socket_sink_detail::error_code> waitWritable() {
        auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, socket_sink_detail::useTuple);
        co_return ec;
    }
    void advanced() { control.sendAdvanced(stallLimit); }
};

// Writes to the stream, telling the connection's control when the reply
// advances, so that the watchdog ends a write the client stopped taking.
template <class Stream>
class StreamSink final : public ByteSink {
public:
    StreamSink(Stream& stream, ConnectionControl& control, const ServerLimits& limits,
               FileSendSwitch& fileSends = processFileSends())
        : stream_(stream),
          control_(control),
          limits_(limits),
          fileSends_(fileSends),
          pieces_(platform::fileSendPath().stepWaitsForReader) {}

    asio::awaitable<text::Error> send(std::span<const asio::const_buffer> buffers) override {
        using socket_sink_detail::error_code;
        std::size_t advanced = 0;
        const auto progress = [&](const error_code& ec, std::size_t total) -> std::size_t {
            if (ec) return 0;
            if (total > advanced) {
                advanced = total;
                control_.sendAdvanced(limits_.sendStallTimeout);
            }
            return bodyPieceSize;
        };
        control_.sendAdvanced(limits_.sendStallTimeout);
        auto [ec, n] = co_await asio::async_write(stream_, buffers, progress, socket_sink_detail::useTuple);
        control_.sendEnded();
        if (control_.expired) co_return text::Error("write tcp: " + stallText(limits_.sendStallTimeout));
        if (ec) co_return text::Error("write tcp: " + ec.message());
        co_return text::Error();
    }

    asio::awaitable<FileSendOutcome> sendFile(platform::ReadableFile& file, std::int64_t offset, std::int64_t length,
                                              std::string_view head) override {
        if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
            if (fileSends_.copying()) co_return declinedFileSend();
            SocketFileSender sender{stream_, file, control_, limits_.sendStallTimeout};
            control_.sendAdvanced(limits_.sendStallTimeout);
            FileSendOutcome out = co_await sendFileRange(sender, pieces_, offset, length, head);
            control_.sendEnded();
            if (control_.expired) {
                out.unsupported = false;
                out.noSuchCall = false;
                out.error = text::Error("write tcp: " + stallText(limits_.sendStallTimeout));
            }
            fileSends_.record(out);
            co_return out;
        } else {
            co_return co_await ByteSink::sendFile(file, offset, length, head);
        }
    }

private:
    Stream& stream_;
    ConnectionControl& control_;
    const ServerLimits& limits_;
    FileSendSwitch& fileSends_;
    FileSendPieceSize pieces_;  // kept from reply to reply on the connection
};

}  // namespace http
