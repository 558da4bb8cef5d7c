#pragma once
// How a reply's bytes leave: socket writes that tell the connection of their
// progress, file ranges handed to the system where it can send them without
// copies, and the process-wide switch to copying where it cannot.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "http/connection.hpp"
#include "http/file_send_loop.hpp"
#include "http/response_framer.hpp"

namespace http {

namespace socket_sink_detail {

using error_code = boost::system::error_code;
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Bytes per socket write, as asio::async_write would take them.
inline constexpr std::size_t writeStep = 65536;

}  // namespace socket_sink_detail

std::string stallText(std::chrono::milliseconds limit);

// Once a file could not be sent without copies (the system lacks the call,
// or refuses it for such files), every later one is copied: logged once.
bool fileSendUnavailable();
void noteFileSendUnavailable(const text::Error& why);

// The steps of a file send on a TCP socket.
struct SocketFileSender {
    asio::ip::tcp::socket& socket;
    platform::ReadableFile& file;
    ConnectionControl& control;
    std::chrono::milliseconds stallLimit;

    asio::awaitable<platform::FileSendStep> step(std::int64_t offset, std::size_t count) {
        return platform::sendFileStep(socket, file, offset, count);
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
    StreamSink(Stream& stream, ConnectionControl& control, const ServerLimits& limits)
        : stream_(stream), control_(control), limits_(limits) {}
    asio::awaitable<text::Error> send(std::span<const asio::const_buffer> buffers) override {
        using socket_sink_detail::error_code;
        std::size_t advanced = 0;
        const auto progress = [&](const error_code& ec, std::size_t total) -> std::size_t {
            if (ec) return 0;
            if (total > advanced) {
                advanced = total;
                control_.sendAdvanced(limits_.sendStallTimeout);
            }
            return socket_sink_detail::writeStep;
        };
        control_.sendAdvanced(limits_.sendStallTimeout);
        auto [ec, n] = co_await asio::async_write(stream_, buffers, progress, socket_sink_detail::useTuple);
        control_.sendEnded();
        if (control_.expired) co_return text::Error("write tcp: " + stallText(limits_.sendStallTimeout));
        if (ec) co_return text::Error("write tcp: " + ec.message());
        co_return text::Error();
    }

    asio::awaitable<FileSendOutcome> sendFile(platform::ReadableFile& file, std::int64_t offset,
                                              std::int64_t length) override {
        if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
            if (fileSendUnavailable()) co_return FileSendOutcome{0, true, false, {}};
            SocketFileSender sender{stream_, file, control_, limits_.sendStallTimeout};
            control_.sendAdvanced(limits_.sendStallTimeout);
            FileSendOutcome out = co_await sendFileRange(sender, pieces_, offset, length);
            control_.sendEnded();
            if (control_.expired) {
                out.unsupported = false;
                out.error = text::Error("write tcp: " + stallText(limits_.sendStallTimeout));
            } else if (out.unsupported) {
                noteFileSendUnavailable(out.error);
            }
            co_return out;
        } else {
            co_return co_await ByteSink::sendFile(file, offset, length);
        }
    }

private:
    Stream& stream_;
    ConnectionControl& control_;
    const ServerLimits& limits_;
    FileSendPieceSize pieces_;  // kept from reply to reply on the connection
};

}  // namespace http
