#pragma once
// Sends a range of a file, after the bytes that go before it, through a
// sender that may take fewer bytes than asked, or none until the socket is
// writable: resumes at the offset reached, in pieces sized so that a slow
// reader's progress is seen in time. Between pieces the event loop gets a
// turn: a reader that takes everything at once would otherwise have one
// large file hold every other connection on the loop until its end.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/response_framer.hpp"
#include "platform/file_send.hpp"

namespace http {

// How much one step may ask for. Where a step's bytes count as progress
// only when it ends (TransmitFile reports nothing before), the size starts
// at what a socket write takes, doubles while steps end at once, up to a
// few MiB, and falls to a quarter when one is slow: the client reads
// slowly. Where a step ends with what the socket takes, it starts large.
class FileSendPieceSize {
public:
    using Duration = std::chrono::steady_clock::duration;
    static constexpr std::size_t smallest = bodyPieceSize;
    static constexpr std::size_t largest = 4 * 1024 * 1024;
    static constexpr Duration quick = std::chrono::milliseconds(50);
    static constexpr Duration slow = std::chrono::seconds(1);

    explicit FileSendPieceSize(bool stepWaitsForReader = true) : size_(stepWaitsForReader ? smallest : largest) {}

    std::size_t next() const { return size_; }
    void record(std::size_t asked, std::size_t sent, Duration took) {
        if (took >= slow)
            size_ = std::max(smallest, size_ / 4);
        else if (sent == asked && took < quick)
            size_ = std::min(largest, size_ * 2);
    }

private:
    std::size_t size_;
};

// step(offset, count, head) -> awaitable<platform::FileSendStep>;
// waitWritable() -> awaitable<error_code>; advanced() is told of each step
// that sent bytes.
template <class Sender>
concept FileStepSender = requires(Sender& s, std::int64_t offset, std::size_t count, std::span<const char> head) {
    { s.step(offset, count, head) } -> std::same_as<boost::asio::awaitable<platform::FileSendStep>>;
    { s.waitWritable() } -> std::same_as<boost::asio::awaitable<boost::system::error_code>>;
    s.advanced();
};

template <FileStepSender Sender>
boost::asio::awaitable<FileSendOutcome> sendFileRange(Sender& sender, FileSendPieceSize& pieces, std::int64_t offset,
                                                      std::int64_t length, std::string_view head = {}) {
    using Status = platform::FileSendStep::Status;
    using Clock = std::chrono::steady_clock;
    FileSendOutcome out;
    out.asked = true;
    while (out.sent < length) {
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(length - out.sent, pieces.next()));
        const std::string_view headLeft = head.substr(out.headSent);
        const Clock::time_point begun = Clock::now();
        const platform::FileSendStep step =
            co_await sender.step(offset + out.sent, count, std::span<const char>(headLeft.data(), headLeft.size()));
        const std::size_t headNow = std::min(step.headSent, headLeft.size());
        const std::size_t sent = headNow < headLeft.size() ? 0 : std::min(step.sent, count);
        pieces.record(count, sent, Clock::now() - begun);
        out.headSent += headNow;
        if (sent > 0 || headNow > 0) {
            out.sent += static_cast<std::int64_t>(sent);
            sender.advanced();
        }
        switch (step.status) {
        case Status::sent:
            // A step that sends nothing and says nothing would repeat for good.
            if (sent == 0 && headNow == 0) {
                out.fileEnded = true;
                co_return out;
            }
            if (out.sent == length) break;
            // The socket took all it was given and may take more: the loop
            // gets a turn first. It took less: it is full, and the wait until
            // it takes more is the loop's turn.
            if (sent == count) {
                co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
                break;
            }
            [[fallthrough]];
        case Status::wouldBlock:
            if (const boost::system::error_code ec = co_await sender.waitWritable()) {
                out.error = text::Error("wait for socket: " + ec.message());
                co_return out;
            }
            break;
        case Status::endOfFile:
            out.fileEnded = true;
            co_return out;
        case Status::unsupported:
        case Status::noSuchCall:
            // Once file bytes have gone out this is a failure like any other.
            out.unsupported = out.sent == 0;
            out.noSuchCall = step.status == Status::noSuchCall;
            out.error = step.error;
            co_return out;
        case Status::failed:
            out.error = step.error;
            co_return out;
        }
    }
    co_return out;
}

}  // namespace http
