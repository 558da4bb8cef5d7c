/*
 * Checks when the ready heartbeat is written and what it holds. The decision for a single tick is
 * tested as a pure function of the times, then the loop built on it is run with a fake clock, so
 * nothing here really waits. The last tests write the record to a scratch directory and decode it
 * again.
 */
#include "ipc/ready_heartbeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "ipc/ipc_dir.hpp"
#include "ipc/json.hpp"
#include "ipc_scratch_dir.hpp"
#include "platform/platform.hpp"

namespace {

using namespace std::chrono_literals;
using ipc::SteadyDuration;
using ipc::SteadyTime;

const SteadyTime start = SteadyTime{} + 1000s;

// Due times stay on the grid of whole intervals after start, and missed ones collapse into the
// latest. With the last due at 1 s and the clock at 4.5 s, the ticks of 2 s and 3 s are dropped
// and that of 4 s is handled at once; the next is due at 5 s, not 5.5 s.
TEST(NextTick, DecisionTable) {
    struct Case {
        const char* name;
        SteadyDuration lastDue;  // after start
        SteadyDuration now;      // after start
        bool handleNow;
        SteadyDuration due;      // after start
    } cases[] = {
        {"just created", 0ms, 0ms, false, 1000ms},
        {"before the first tick", 0ms, 999ms, false, 1000ms},
        {"first tick due", 0ms, 1000ms, true, 1000ms},
        {"first tick, woken late", 0ms, 1200ms, true, 1000ms},
        {"after a quick write", 1000ms, 1010ms, false, 2000ms},
        {"stalled 3.5 s: one tick pending", 1000ms, 4500ms, true, 4000ms},
        {"after the immediate write: back on the grid", 4000ms, 4510ms, false, 5000ms},
        {"immediate write slow too", 4000ms, 5200ms, true, 5000ms},
        {"exactly on a later grid point", 1000ms, 3000ms, true, 3000ms},
    };
    for (const auto& c : cases) {
        const ipc::TickDecision d = ipc::nextTick(start, 1s, start + c.lastDue, start + c.now);
        EXPECT_EQ(d.handleNow, c.handleNow) << c.name;
        EXPECT_EQ(d.due - start, c.due) << c.name;
    }
}

// Runs the ticker on a fake clock; each tick takes the given time to handle.
std::vector<SteadyDuration> tickTimes(const std::vector<SteadyDuration>& handlingTimes) {
    SteadyTime now = start;
    std::vector<SteadyDuration> ticks;
    const ipc::TickerClock clock{
        [&] { return now; },
        [&](SteadyTime t) { now = std::max(now, t); },
    };
    ipc::runTicker(start, 1s, clock, [&] {
        ticks.push_back(now - start);
        // Handling moves the clock on, which is how a slow write makes later ticks late. Returning
        // false after the last entry ends the loop, so the list must not be empty.
        now += handlingTimes[ticks.size() - 1];
        return ticks.size() < handlingTimes.size();
    });
    return ticks;
}

TEST(Ticker, SlowWriteGivesOneImmediateTickThenTheOldGrid) {
    EXPECT_EQ(tickTimes({10ms, 10ms, 10ms}), (std::vector<SteadyDuration>{1s, 2s, 3s}));
    EXPECT_EQ(tickTimes({3500ms, 10ms, 10ms, 10ms}), (std::vector<SteadyDuration>{1s, 4500ms, 5s, 6s}));
    // The second tick ends at 4.5 s + 0.7 s = 5.2 s, past the 5 s point, so a third follows at
    // once before the grid resumes at 6 s.
    EXPECT_EQ(tickTimes({3500ms, 700ms, 10ms, 10ms}), (std::vector<SteadyDuration>{1s, 4500ms, 5200ms, 6s}));
}

TEST(ReadyRecord, WholeSecondsTimesThousand) {
    EXPECT_EQ(ipc::readyRecordJson(1715190378, 4242, 9417), R"({"ts_ms":1715190378000,"pid":4242,"port":9417})");
    EXPECT_EQ(ipc::readyRecordJson(0, 1, 0), R"({"ts_ms":0,"pid":1,"port":0})");
}

using ReadyFile = ipctest::ScratchIpcDir;

TEST_F(ReadyFile, WriteHoldsClockPidAndPort) {
    const std::string path = inDir("helper-ready.json");
    // Longer than the record, so leftovers of the old content would show in the comparison below.
    ASSERT_FALSE(platform::writeWholeFile(path, "a much longer previous content than the record"));

    const std::int64_t before = ipc::unixSecondsNow();
    ipc::writeReadyHeartbeat(0, dir_);
    const std::int64_t after = ipc::unixSecondsNow();

    const text::Result<std::string> bytes = platform::readWholeFile(path);
    ASSERT_FALSE(bytes.error) << bytes.error.message();
    // Starts from -1, which the checks below would reject, so a field absent from the file cannot
    // pass unnoticed.
    ipc::readyRecord r{-1, -1, -1};
    ASSERT_FALSE(ipc::decodeJson(bytes.value, ipc::jsonFields(r))) << bytes.value;
    EXPECT_EQ(bytes.value, ipc::readyRecordJson(r.TsMs / 1000, r.Pid, r.Port));  // nothing else in the file
    EXPECT_EQ(r.TsMs % 1000, 0);
    EXPECT_GE(r.TsMs, before * 1000);
    EXPECT_LE(r.TsMs, after * 1000);
    EXPECT_EQ(r.Pid, platform::processId());
    EXPECT_EQ(r.Port, 0);
}

TEST_F(ReadyFile, MissingDirectoryIsIgnored) {
    // The subdirectory was not created, and the write must neither fail loudly nor make it.
    ipc::writeReadyHeartbeat(9417, platform::joinPath(dir_, "gone"));
    EXPECT_TRUE(names().empty());
}

}  // namespace
