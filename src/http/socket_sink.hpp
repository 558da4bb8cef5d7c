#pragma once
// How a reply's bytes leave: socket writes that tell the connection of their
// progress, and file ranges handed to the system where the connection sends
// them so, else copied.
#include <algorithm>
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

#include "http/byte_sink.hpp"
#include "http/connection.hpp"
#include "http/file_send_loop.hpp"

namespace http {

namespace socket_sink_detail {

using error_code = boost::system::error_code;
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace socket_sink_detail

std::string stallText(std::chrono::milliseconds limit);

// Whether a connection that begins now hands file ranges to the system:
// as the platform decided at start-up, unless the system has since shown
// that it lacks the call. Asked once per connection.
bool filesGoBySystem();
// The system lacks the call: no connection that begins later asks it
// (logged once).
void fileSendCallMissing(const text::Error& why);

// The steps of a file send on a TCP socket.
struct SocketFileSender {
    asio::ip::tcp::socket& socket;
    platform::ReadableFile& file;
    ConnectionControl& control;
    std::chrono::milliseconds stallLimit;

    asio::awaitable<platform::FileSendStep> step(std::span<const char> head, std::int64_t offset, std::size_t count) {
        return platform::sendFileStep(socket, head, file, offset, count);
    }
    asio::awaitable<socket_sink_detail::error_code> waitWritable() {
        auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, socket_sink_detail::useTuple);
        co_return ec;
    }
    void advanced() { control.sendAdvanced(stallLimit); }
};

// Writes to the stream, telling the connection's control when the reply
// advances, so that the watchdog ends a write the client stopped taking.
// On a TCP socket file ranges go by the system where the connection does so.
template <class Stream>
class StreamSink final : public ByteSink {
public:
    StreamSink(Stream& stream, ConnectionControl& control, const ServerLimits& limits,
               bool filesBySystem = filesGoBySystem())
        : stream_(stream),
          control_(control),
          limits_(limits),
          filesBySystem_(filesBySystem),
          pieces_(platform::fileSendPath().stepWaitsForReader) {}

    asio::awaitable<text::Error> send(std::span<const asio::const_buffer> buffers) override {
        using socket_sink_detail::error_code;
        std::size_t advanced = 0;
        // Each system write takes up to a piece and what goes before it (a
        // head, what the framer held), so that a piece copied from a file
        // leaves with its head in one gathered write, and progress is still
        // seen piece by piece.
        const auto progress = [&](const error_code& ec, std::size_t total) -> std::size_t {
            if (ec) return 0;
            if (total > advanced) {
                advanced = total;
                control_.sendAdvanced(limits_.sendStallTimeout);
            }
            return bodyPieceSize + pieceHeadroom;
        };
        control_.sendAdvanced(limits_.sendStallTimeout);
        auto [ec, n] = co_await asio::async_write(stream_, buffers, progress, socket_sink_detail::useTuple);
        control_.sendEnded();
        if (control_.expired) co_return text::Error("write tcp: " + stallText(limits_.sendStallTimeout));
        if (ec) co_return text::Error("write tcp: " + ec.message());
        co_return text::Error();
    }

    asio::awaitable<FileWriteResult> sendFile(std::string_view head, platform::ReadableFile& file,
                                              std::int64_t offset, std::int64_t length) override {
        if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
            if (filesBySystem_) {
                using Status = platform::FileSendStep::Status;
                SocketFileSender sender{stream_, file, control_, limits_.sendStallTimeout};
                control_.sendAdvanced(limits_.sendStallTimeout);
                const platform::FileSendStep run = co_await sendFileRange(sender, pieces_, head, offset, length);
                control_.sendEnded();
                // Bytes of the head went first; what the file gave follows.
                const std::size_t headDone = std::min(run.sent, head.size());
                FileWriteResult out{static_cast<std::int64_t>(run.sent - headDone), {}};
                if (control_.expired) {
                    out.error = text::Error("write tcp: " + stallText(limits_.sendStallTimeout));
                    co_return out;
                }
                switch (run.status) {
                case Status::sent:
                    co_return out;
                case Status::endOfFile:
                    out.error = fileEndedEarly(file);
                    co_return out;
                case Status::wouldBlock:
                case Status::failed:
                    out.error = run.error;
                    co_return out;
                case Status::noSuchCall:
                    filesBySystem_ = false;
                    fileSendCallMissing(run.error);
                    break;
                case Status::refused:
                    break;  // this file alone is copied
                }
                // Copied from where the system stopped.
                FileWriteResult rest = co_await copyFileRange(head.substr(headDone), file, offset + out.written,
                                                              length - out.written);
                rest.written += out.written;
                co_return rest;
            }
        }
        co_return co_await copyFileRange(head, file, offset, length);
    }

private:
    static constexpr std::size_t pieceHeadroom = 16 * 1024;
    Stream& stream_;
    ConnectionControl& control_;
    const ServerLimits& limits_;
    bool filesBySystem_;         // decided when the connection begins
    FileSendPieceSize pieces_;   // kept from reply to reply on the connection
};

}  // namespace http
