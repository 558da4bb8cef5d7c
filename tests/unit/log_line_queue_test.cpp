// The queue in front of standard error: writes in order, each whole, drops
// past the bound counted and reported before the next write that got in.
#include "log/line_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace {

using namespace std::chrono_literals;

// A standard error whose reader takes one write per permit and otherwise
// keeps the writer waiting inside the write, like a pipe nobody drains.
class GatedSink {
public:
    void write(std::string_view bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return permits_ > 0; });
        if (permits_ != unlimited) --permits_;
        writes_.emplace_back(bytes);
        changed_.notify_all();
    }
    void allow(std::size_t writes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        permits_ += writes;
        changed_.notify_all();
    }
    void open() { allow(unlimited); }
    // Waits until the writer is inside its n-th write (counting from 1).
    bool waitUntilInside(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return entered_ >= n; });
    }
    std::vector<std::string> writes() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

private:
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max() / 2;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t permits_ = 0;
    std::size_t entered_ = 0;
    std::vector<std::string> writes_;
};

std::string note(std::uint64_t dropped) { return "[dropped " + std::to_string(dropped) + "]\n"; }

// Nine bytes each, so a bound of 90 holds ten waiting lines.
std::string lineNamed(char group, int n) {
    std::string line = "line ";
    line += group;
    line += static_cast<char>('0' + n / 10);
    line += static_cast<char>('0' + n % 10);
    line += '\n';
    return line;
}

TEST(LineQueue, DropsPastTheBoundCountsThemAndReportsBeforeTheNextLine) {
    GatedSink sink;
    std::vector<std::string> expected;
    {
        logging::LineQueue queue(90, [&](std::string_view b) { sink.write(b); }, note);
        queue.push(lineNamed('a', 0));
        ASSERT_TRUE(sink.waitUntilInside(1));  // a00 is being written and waits no more
        for (int i = 1; i <= 15; ++i) queue.push(lineNamed('a', i));  // a01..a10 fit, a11..a15 do not
        for (int i = 0; i <= 10; ++i) expected.push_back(lineNamed('a', i));

        // a00 and a01 get out, and the writer takes a02 in hand: room for two.
        sink.allow(2);
        ASSERT_TRUE(sink.waitUntilInside(3));
        queue.push(lineNamed('b', 0));
        queue.push(lineNamed('b', 1));
        queue.push(lineNamed('b', 2));  // dropped
        expected.push_back(note(5));
        expected.push_back(lineNamed('b', 0));
        expected.push_back(lineNamed('b', 1));
        // Nothing comes after b02: the note follows the last line by itself.
        expected.push_back(note(1));

        EXPECT_FALSE(queue.flushUntil(std::chrono::steady_clock::now() + 20ms)) << "the reader still takes nothing";
        sink.open();
        EXPECT_TRUE(queue.flushUntil(std::chrono::steady_clock::now() + 10s));
        EXPECT_EQ(sink.writes(), expected);
    }
    // The destructor wrote nothing more.
    EXPECT_EQ(sink.writes(), expected);
}

TEST(LineQueue, AWriteLongerThanTheBoundGoesWhenNothingWaits) {
    GatedSink sink;
    sink.open();
    logging::LineQueue queue(80, [&](std::string_view b) { sink.write(b); }, note);
    const std::string listing(200, 'x');
    queue.push(listing);
    ASSERT_TRUE(queue.flushUntil(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(sink.writes(), std::vector<std::string>{listing});
}

// Many threads at once: every line arrives whole, and each thread's lines in
// the order it handed them over.
TEST(LineQueue, LinesFromManyThreadsKeepTheirOrder) {
    GatedSink sink;
    sink.open();
    constexpr int threads = 4;
    constexpr int perThread = 500;
    {
        logging::LineQueue queue(1 << 20, [&](std::string_view b) { sink.write(b); }, note);
        std::vector<std::thread> pushers;
        for (int t = 0; t < threads; ++t) {
            pushers.emplace_back([&queue, t] {
                for (int i = 0; i < perThread; ++i)
                    queue.push("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
            });
        }
        for (auto& p : pushers) p.join();
    }  // the destructor writes what is left before it joins
    std::vector<int> next(threads, 0);
    for (const std::string& w : sink.writes()) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(w.c_str(), "thread %d line %d\n", &t, &i), 2) << w;
        ASSERT_TRUE(t >= 0 && t < threads) << w;
        EXPECT_EQ(i, next[t]++) << w;
        EXPECT_EQ(w, "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(next, std::vector<int>(threads, perThread));
}

TEST(LineQueue, TheDroppedLinesNoteIsALogLine) {
    EXPECT_EQ(logging::droppedLinesNote(std::chrono::sys_days(std::chrono::year(2025) / 3 / 7) + 9h + 5min + 2042ms, 1234),
              "2025-03-07T09:05:02.042Z [helper] log: 1234 lines dropped while standard error was full\n");
}

}  // namespace
