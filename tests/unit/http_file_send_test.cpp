// Sending a file range, and a head before it, through a sender that takes
// fewer bytes than asked and says "would block": the offsets resume where
// the last step ended, and other handlers run between pieces.
#include "http/file_send_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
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
// the head's and the file's at the offsets asked, so the result shows a gap
// or an overlap. A step's file bytes go only once the whole head is out.
struct FakeSender {
    std::string file;
    std::deque<platform::FileSendStep> script;
    std::string received;
    std::vector<std::size_t> counts;
    int waits = 0;
    int advances = 0;
    boost::system::error_code waitError;
    const int* turns = nullptr;  // another handler's count of its turns
    std::vector<int> turnsAtSteps;

    asio::awaitable<platform::FileSendStep> step(std::int64_t offset, std::size_t count, std::span<const char> head) {
        counts.push_back(count);
        if (turns) turnsAtSteps.push_back(*turns);
        platform::FileSendStep s{Status::sent, count, SIZE_MAX, {}};
        if (!script.empty()) {
            s = script.front();
            script.pop_front();
        }
        s.headSent = std::min(s.headSent, head.size());
        received.append(head.data(), s.headSent);
        if (s.headSent < head.size()) s.sent = 0;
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

http::FileSendOutcome run(FakeSender& sender, std::int64_t offset, std::int64_t length, std::string_view head = {}) {
    asio::io_context io;
    http::FileSendOutcome out;
    http::FileSendPieceSize pieces;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await http::sendFileRange(sender, pieces, offset, length, head); },
        asio::detached);
    io.run();
    return out;
}

std::string fileOf(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

platform::FileSendStep sent(std::size_t n, Status status = Status::sent, std::size_t head = SIZE_MAX) {
    return {status, n, head, {}};
}
platform::FileSendStep refused(Status status, const char* why) { return {status, 0, SIZE_MAX, text::Error(why)}; }

TEST(FileSendLoop, ShortStepsAndWouldBlockResumeAtTheOffsetReached) {
    struct Case {
        const char* name;
        std::int64_t offset, length;
        std::vector<platform::FileSendStep> script;
        int waits;
    };
    const std::vector<Case> cases = {
        {"whole at once", 0, 300'000, {}, 0},
        // A step that takes less than asked found the socket full: wait.
        {"short steps", 10, 200'000, {sent(1), sent(4095), sent(SIZE_MAX), sent(7)}, 3},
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
        bool unsupported, noSuchCall, fileEnded, error;
    };
    const std::vector<Case> cases = {
        {"the file shrank", {sent(1000)}, 1500, 1500, false, false, true, false},
        {"a step that sends nothing without a reason", {sent(0)}, 400'000, 0, false, false, true, false},
        {"no support before any byte", {refused(Status::unsupported, "sendfile x: no")}, 400'000, 0, true, false, false,
         true},
        {"no such call before any byte", {refused(Status::noSuchCall, "sendfile x: no call")}, 400'000, 0, true, true,
         false, true},
        {"no support after some bytes", {sent(10), refused(Status::unsupported, "sendfile x: no")}, 400'000, 10, false,
         false, false, true},
        {"failure", {sent(10), {Status::failed, 5, SIZE_MAX, text::Error("sendfile x: reset")}}, 400'000, 15, false,
         false, false, true},
    };
    for (const Case& c : cases) {
        FakeSender sender;
        sender.file = fileOf(c.fileSize);
        sender.script.assign(c.script.begin(), c.script.end());
        const http::FileSendOutcome out = run(sender, 0, 200'000);
        EXPECT_EQ(out.sent, c.sent) << c.name;
        EXPECT_EQ(out.unsupported, c.unsupported) << c.name;
        EXPECT_EQ(out.noSuchCall, c.noSuchCall) << c.name;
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

TEST(FileSendLoop, TheHeadGoesFirstAndWhole) {
    struct Case {
        const char* name;
        std::vector<platform::FileSendStep> script;
        std::size_t headSent;
        bool unsupported;
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    const std::vector<Case> cases = {
        {"with the first piece", {}, head.size(), false},
        {"in two steps", {sent(0, Status::sent, 5), sent(0, Status::wouldBlock, 3)}, head.size(), false},
        {"would block before it", {sent(0, Status::wouldBlock, 0)}, head.size(), false},
        // The caller sends the rest of the head and copies the file.
        {"then no support", {sent(0, Status::sent, 7), {Status::unsupported, 0, 0, text::Error("sendfile x: no")}}, 7,
         true},
    };
    for (const Case& c : cases) {
        FakeSender sender;
        sender.file = fileOf(200'000);
        sender.script.assign(c.script.begin(), c.script.end());
        const http::FileSendOutcome out = run(sender, 1000, 100'000, head);
        EXPECT_EQ(out.headSent, c.headSent) << c.name;
        EXPECT_EQ(out.unsupported, c.unsupported) << c.name;
        const std::string expected = c.unsupported ? head.substr(0, c.headSent) : head + sender.file.substr(1000, 100'000);
        EXPECT_EQ(sender.received, expected) << c.name;
    }
}

TEST(FileSendLoop, OtherHandlersRunBetweenPiecesOfAReaderThatNeverBlocks) {
    asio::io_context io;
    int turns = 0;
    bool done = false;
    FakeSender sender;
    sender.file = fileOf(3'000'000);
    sender.turns = &turns;
    http::FileSendPieceSize pieces;
    http::FileSendOutcome out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (!done) {
                ++turns;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            out = co_await http::sendFileRange(sender, pieces, 0, 3'000'000);
            done = true;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(out.sent, 3'000'000);
    ASSERT_GE(sender.turnsAtSteps.size(), 3u);
    for (std::size_t i = 1; i < sender.turnsAtSteps.size(); ++i)
        EXPECT_GT(sender.turnsAtSteps[i], sender.turnsAtSteps[i - 1]) << "step " << i;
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
