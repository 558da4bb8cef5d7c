// Sending a file range through a sender that takes fewer bytes than asked
// and says "would block": the offsets resume where the last step ended.
#include "http/file_send_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Not file-local: a coroutine frame holding a reference to a type without
// linkage draws -Wsubobject-linkage.
namespace file_send_test {

namespace asio = boost::asio;
using Status = platform::FileSendStep::Status;
using namespace std::chrono_literals;

// Answers each step from a script (then "all sent"); the bytes it sends are
// the file's bytes at the offsets asked, so the result shows a gap or an
// overlap.
struct FakeSender {
    std::string file;
    std::deque<platform::FileSendStep> script;
    std::string received;
    std::vector<std::size_t> counts;
    int waits = 0;
    int advances = 0;
    boost::system::error_code waitError;

    asio::awaitable<platform::FileSendStep> step(std::int64_t offset, std::size_t count) {
        counts.push_back(count);
        platform::FileSendStep s{Status::sent, count, {}};
        if (!script.empty()) {
            s = script.front();
            script.pop_front();
        }
        if (s.sent == SIZE_MAX) s.sent = count;  // "as asked"
        const auto at = static_cast<std::size_t>(offset);
        const std::size_t n = std::min({s.sent, count, file.size() - std::min(file.size(), at)});
        received += file.substr(at, n);
        s.sent = n;
        co_return s;
    }
    asio::awaitable<boost::system::error_code> waitWritable() {
        ++waits;
        co_return waitError;
    }
    void advanced() { ++advances; }
};

}  // namespace file_send_test

namespace {

using namespace file_send_test;

http::FileSendOutcome run(FakeSender& sender, std::int64_t offset, std::int64_t length) {
    asio::io_context io;
    http::FileSendOutcome out;
    http::FileSendPieceSize pieces;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await http::sendFileRange(sender, pieces, offset, length); },
        asio::detached);
    io.run();
    return out;
}

std::string fileOf(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

platform::FileSendStep sent(std::size_t n, Status status = Status::sent) { return {status, n, {}}; }

TEST(FileSendLoop, ShortStepsAndWouldBlockResumeAtTheOffsetReached) {
    struct Case {
        const char* name;
        std::int64_t offset, length;
        std::vector<platform::FileSendStep> script;
        int waits;
    };
    const std::vector<Case> cases = {
        {"whole at once", 0, 300'000, {}, 0},
        {"short steps", 10, 200'000, {sent(1), sent(4095), sent(SIZE_MAX), sent(7)}, 0},
        {"would block before anything", 0, 100'000, {sent(0, Status::wouldBlock), sent(0, Status::wouldBlock)}, 2},
        {"bytes, then would block", 5000, 150'000,
         {sent(1000, Status::wouldBlock), sent(3, Status::wouldBlock), sent(65536)}, 2},
        {"a range in the middle", 123'456, 1, {sent(0, Status::wouldBlock)}, 1},
    };
    for (const Case& c : cases) {
        FakeSender sender;
        sender.file = fileOf(400'000);
        sender.script.assign(c.script.begin(), c.script.end());
        const http::FileSendOutcome out = run(sender, c.offset, c.length);
        EXPECT_FALSE(out.error) << c.name << ": " << out.error.message();
        EXPECT_FALSE(out.unsupported || out.fileEnded) << c.name;
        EXPECT_EQ(out.sent, c.length) << c.name;
        EXPECT_EQ(sender.received, sender.file.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length)))
            << c.name;
        EXPECT_EQ(sender.waits, c.waits) << c.name;
        for (std::size_t count : sender.counts) EXPECT_LE(count, http::FileSendPieceSize::largest) << c.name;
    }
}

TEST(FileSendLoop, EndsOnAShrunkFileAFailureOrNoSupport) {
    struct Case {
        const char* name;
        std::vector<platform::FileSendStep> script;
        std::size_t fileSize;
        std::int64_t sent;
        bool unsupported, fileEnded, error;
    };
    const std::vector<Case> cases = {
        {"the file shrank", {sent(1000)}, 1500, 1500, false, true, false},
        {"a step that sends nothing without a reason", {sent(0)}, 400'000, 0, false, true, false},
        {"no support before any byte", {{Status::unsupported, 0, text::Error("sendfile x: no")}}, 400'000, 0, true,
         false, true},
        {"no support after some bytes", {sent(10), {Status::unsupported, 0, text::Error("sendfile x: no")}}, 400'000,
         10, false, false, true},
        {"failure", {sent(10), {Status::failed, 5, text::Error("sendfile x: reset")}}, 400'000, 15, false, false, true},
    };
    for (const Case& c : cases) {
        FakeSender sender;
        sender.file = fileOf(c.fileSize);
        sender.script.assign(c.script.begin(), c.script.end());
        const http::FileSendOutcome out = run(sender, 0, 200'000);
        EXPECT_EQ(out.sent, c.sent) << c.name;
        EXPECT_EQ(out.unsupported, c.unsupported) << c.name;
        EXPECT_EQ(out.fileEnded, c.fileEnded) << c.name;
        EXPECT_EQ(static_cast<bool>(out.error), c.error) << c.name;
        EXPECT_EQ(sender.received, sender.file.substr(0, static_cast<std::size_t>(out.sent))) << c.name;
    }

    FakeSender waitFails;
    waitFails.file = fileOf(1000);
    waitFails.script = {sent(0, Status::wouldBlock)};
    waitFails.waitError = asio::error::operation_aborted;
    const http::FileSendOutcome out = run(waitFails, 0, 1000);
    EXPECT_TRUE(out.error);
    EXPECT_EQ(out.sent, 0);
}

TEST(FileSendLoop, EachStepThatSendsCountsAsProgress) {
    FakeSender sender;
    sender.file = fileOf(400'000);
    sender.script = {sent(0, Status::wouldBlock), sent(100), sent(0, Status::wouldBlock), sent(SIZE_MAX)};
    // 100 bytes, then one whole first piece.
    run(sender, 0, 100 + http::FileSendPieceSize::smallest);
    EXPECT_EQ(sender.advances, 2);
    EXPECT_EQ(sender.counts.size(), 4u);
}

TEST(FileSendLoop, PiecesGrowWhileQuickAndShrinkWhenSlow) {
    http::FileSendPieceSize pieces;
    const std::size_t first = pieces.next();
    EXPECT_EQ(first, http::FileSendPieceSize::smallest);
    for (int i = 0; i < 20; ++i) pieces.record(pieces.next(), pieces.next(), 1ms);
    EXPECT_EQ(pieces.next(), http::FileSendPieceSize::largest);
    // A short step (the socket took less) or a middling time leaves it.
    pieces.record(pieces.next(), 10, 1ms);
    pieces.record(pieces.next(), pieces.next(), 300ms);
    EXPECT_EQ(pieces.next(), http::FileSendPieceSize::largest);
    pieces.record(pieces.next(), pieces.next(), 2s);
    EXPECT_EQ(pieces.next(), http::FileSendPieceSize::largest / 4);
    for (int i = 0; i < 20; ++i) pieces.record(pieces.next(), 1, 5s);
    EXPECT_EQ(pieces.next(), http::FileSendPieceSize::smallest);
}

}  // namespace
