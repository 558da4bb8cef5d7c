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
// what is left of the head, then the file's at the offset asked, so the
// result shows a gap or an overlap.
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

    asio::awaitable<platform::FileSendStep> step(std::span<const char> head, std::int64_t offset, std::size_t count) {
        counts.push_back(count);
        if (turns) turnsAtSteps.push_back(*turns);
        platform::FileSendStep s{Status::sent, SIZE_MAX, {}};
        if (!script.empty()) {
            s = script.front();
            script.pop_front();
        }
        const auto at = static_cast<std::size_t>(offset);
        const std::size_t fileHas = std::min(count, file.size() - std::min(file.size(), at));
        s.sent = std::min(s.sent, head.size() + fileHas);  // SIZE_MAX: all it can
        const std::size_t fromHead = std::min(s.sent, head.size());
        received.append(head.data(), fromHead);
        received += file.substr(at, s.sent - fromHead);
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

platform::FileSendStep run(FakeSender& sender, std::int64_t offset, std::int64_t length, std::string_view head = {}) {
    asio::io_context io;
    platform::FileSendStep out;
    http::FileSendPieceSize pieces;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await http::sendFileRange(sender, pieces, head, offset, length); },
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
platform::FileSendStep refused(Status status, const char* why) { return {status, 0, text::Error(why)}; }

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
        const platform::FileSendStep out = run(sender, c.offset, c.length);
        EXPECT_FALSE(out.error) << c.name << ": " << out.error.message();
        EXPECT_EQ(out.status, Status::sent) << c.name;
        EXPECT_EQ(out.sent, static_cast<std::size_t>(c.length)) << c.name;
        EXPECT_EQ(sender.received, sender.file.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length)))
            << c.name;
        EXPECT_EQ(sender.waits, c.waits) << c.name;
        for (std::size_t count : sender.counts) EXPECT_LE(count, http::FileSendPieceSize::largest) << c.name;
    }
}

// The run ends with the step that stopped it, counting every byte that went:
// a caller that copies instead resumes there.
TEST(FileSendLoop, EndsOnAShrunkFileAFailureOrARefusal) {
    struct Case {
        const char* name;
        std::vector<platform::FileSendStep> script;
        std::size_t fileSize;
        std::size_t sent;
        Status status;
        bool error;
    };
    const std::vector<Case> cases = {
        {"the file shrank", {sent(1000), sent(SIZE_MAX), sent(0, Status::endOfFile)}, 1500, 1500, Status::endOfFile, false},
        {"a step that sends nothing without a reason", {sent(0)}, 400'000, 0, Status::endOfFile, false},
        {"refused before any byte", {refused(Status::refused, "sendfile x: no")}, 400'000, 0, Status::refused, true},
        {"no such call", {refused(Status::noSuchCall, "sendfile x: no call")}, 400'000, 0, Status::noSuchCall, true},
        {"refused after some bytes", {sent(10), refused(Status::refused, "sendfile x: no")}, 400'000, 10,
         Status::refused, true},
        {"failure", {sent(10), {Status::failed, 5, text::Error("sendfile x: reset")}}, 400'000, 15, Status::failed,
         true},
    };
    for (const Case& c : cases) {
        FakeSender sender;
        sender.file = fileOf(c.fileSize);
        sender.script.assign(c.script.begin(), c.script.end());
        const platform::FileSendStep out = run(sender, 0, 200'000);
        EXPECT_EQ(out.sent, c.sent) << c.name;
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(static_cast<bool>(out.error), c.error) << c.name;
        EXPECT_EQ(sender.received, sender.file.substr(0, out.sent)) << c.name;
    }

    FakeSender waitFails;
    waitFails.file = fileOf(1000);
    waitFails.script = {sent(0, Status::wouldBlock)};
    waitFails.waitError = asio::error::operation_aborted;
    const platform::FileSendStep out = run(waitFails, 0, 1000);
    EXPECT_EQ(out.status, Status::failed);
    EXPECT_TRUE(out.error);
    EXPECT_EQ(out.sent, 0u);
}

// The head and the file are one run of bytes: a step may end anywhere in
// it, and the next resumes there.
TEST(FileSendLoop, TheHeadGoesFirstAndWhole) {
    struct Case {
        const char* name;
        std::vector<platform::FileSendStep> script;
        std::size_t sent;
        Status status;
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    const std::vector<Case> cases = {
        {"with the first piece", {}, head.size() + 100'000, Status::sent},
        {"in two steps", {sent(5), sent(3, Status::wouldBlock)}, head.size() + 100'000, Status::sent},
        {"would block before it", {sent(0, Status::wouldBlock)}, head.size() + 100'000, Status::sent},
        {"ending just past it", {sent(head.size() + 1)}, head.size() + 100'000, Status::sent},
        // The caller copies the rest, the rest of the head first.
        {"then refused", {sent(7), {Status::refused, 0, text::Error("sendfile x: no")}}, 7, Status::refused},
    };
    for (const Case& c : cases) {
        FakeSender sender;
        sender.file = fileOf(200'000);
        sender.script.assign(c.script.begin(), c.script.end());
        const platform::FileSendStep out = run(sender, 1000, 100'000, head);
        EXPECT_EQ(out.sent, c.sent) << c.name;
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(sender.received, (head + sender.file.substr(1000, 100'000)).substr(0, c.sent)) << c.name;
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
    platform::FileSendStep out;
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
            out = co_await http::sendFileRange(sender, pieces, {}, 0, 3'000'000);
            done = true;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(out.sent, 3'000'000u);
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
