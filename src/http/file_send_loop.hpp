#pragma once
// Sends a range of a file, after the bytes that go before it, through a
// sender that may take fewer bytes than asked, or none until the socket is
// writable: resumes where the last step stopped, in pieces sized so that a slow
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

#include "http/response_writer.hpp"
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

// step(head, offset, count) -> awaitable<platform::FileSendStep>;
// waitWritable() -> awaitable<error_code>; advanced() is told of each step
// that sent bytes.
template <class Sender>
concept FileStepSender = requires(Sender& s, std::span<const char> head, std::int64_t offset, std::size_t count) {
    { s.step(head, offset, count) } -> std::same_as<boost::asio::awaitable<platform::FileSendStep>>;
    { s.waitWritable() } -> std::same_as<boost::asio::awaitable<boost::system::error_code>>;
    s.advanced();
};

// Sends head, then length bytes of the file from offset, as one run of
// bytes. The result is the last step's status over the whole run: `sent`
// counts every byte that went out, the head's first, so that a caller that
// copies instead (the system refused this file) resumes where the run
// stopped.
template <FileStepSender Sender>
boost::asio::awaitable<platform::FileSendStep> sendFileRange(Sender& sender, FileSendPieceSize& pieces,
                                                             std::string_view head, std::int64_t offset,
                                                             std::int64_t length) {
    using Status = platform::FileSendStep::Status;
    using Clock = std::chrono::steady_clock;
    const std::int64_t total = static_cast<std::int64_t>(head.size()) + length;
    std::int64_t done = 0;
    while (done < total) {
        const std::size_t headDone = static_cast<std::size_t>(std::min<std::int64_t>(done, static_cast<std::int64_t>(head.size())));
        const std::string_view headLeft = head.substr(headDone);
        const std::int64_t fileDone = done - static_cast<std::int64_t>(headDone);
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(length - fileDone, pieces.next()));
        const std::size_t asked = headLeft.size() + count;
        const Clock::time_point begun = Clock::now();
        const platform::FileSendStep step =
            co_await sender.step(std::span<const char>(headLeft.data(), headLeft.size()), offset + fileDone, count);
        const std::size_t sent = std::min(step.sent, asked);
        pieces.record(asked, sent, Clock::now() - begun);
        done += static_cast<std::int64_t>(sent);
        if (sent > 0) sender.advanced();
        switch (step.status) {
        case Status::sent:
            // A step that sends nothing and says nothing would repeat for good.
            if (sent == 0) co_return platform::FileSendStep{Status::endOfFile, static_cast<std::size_t>(done), {}};
            if (done == total) break;
            // The socket took all it was given and may take more: the loop
            // gets a turn first. It took less: it is full, and the wait until
            // it takes more is the loop's turn.
            if (sent == asked) {
                co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
                break;
            }
            [[fallthrough]];
        case Status::wouldBlock:
            if (const boost::system::error_code ec = co_await sender.waitWritable())
                co_return platform::FileSendStep{Status::failed, static_cast<std::size_t>(done),
                                                 text::Error("wait for socket: " + ec.message())};
            break;
        case Status::endOfFile:
        case Status::refused:
        case Status::noSuchCall:
        case Status::failed:
            co_return platform::FileSendStep{step.status, static_cast<std::size_t>(done), step.error};
        }
    }
    co_return platform::FileSendStep{Status::sent, static_cast<std::size_t>(done), {}};
}

}  // namespace http
