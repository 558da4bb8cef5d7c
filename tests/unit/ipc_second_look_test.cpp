// The second look on a fake clock: a plugin's heartbeat over time, read as
// the reader reads it (at once on every change, at each second look asked
// for, when a live heartbeat turns stale), and what the streams and the log
// are told.
#include "ipc/second_look.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/plugin_report.hpp"
#include "ipc/plugin_status.hpp"

namespace {

using namespace std::chrono_literals;

enum class Beat { fresh, missing, halfWritten };

struct Told {
    std::vector<std::pair<std::int64_t, bool>> changes;  // when the streams heard of a change, and alive or not
    std::vector<std::string> lines;                      // the log, as kind and reason
};

std::string lineText(const ipc::PluginLogLine& line) {
    switch (line.kind) {
        case ipc::PluginLogLine::Kind::alive: return "alive";
        case ipc::PluginLogLine::Kind::notAlive: return "not alive " + line.reason;
        case ipc::PluginLogLine::Kind::unreadable: return "unreadable " + line.reason;
        case ipc::PluginLogLine::Kind::readableAgain: return "readable again";
    }
    return "?";
}

// writes: from each time (ms) on, the heartbeat is as given; a fresh one
// carries the wall clock of its write. Replayed until untilMs.
Told replay(const std::map<std::int64_t, Beat>& writes, std::int64_t untilMs) {
    constexpr std::int64_t wallStart = 1'797'000'000'000;
    const ipc::SecondLook::Clock::time_point steadyStart{};
    ipc::SecondLook look;
    ipc::PluginLogState log;
    Told told;
    std::optional<ipc::PluginStatus> last;
    // The reader's two timers; a reading sets both anew.
    constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
    std::int64_t secondLook = never;
    std::int64_t expiry = never;
    auto nextWrite = writes.begin();
    Beat beat = Beat::missing;
    std::int64_t writtenAt = 0;
    for (;;) {
        const std::int64_t now =
            std::min({nextWrite == writes.end() ? never : nextWrite->first, secondLook, expiry});
        if (now > untilMs) break;
        for (; nextWrite != writes.end() && nextWrite->first <= now; ++nextWrite) {
            beat = nextWrite->second;
            writtenAt = nextWrite->first;
        }
        ipc::HeartbeatFile file;
        if (beat == Beat::missing) {
            file.bytes.error = text::Error("open heartbeat.json: no such file");
            file.missing = true;
        } else {
            file.bytes.value = beat == Beat::fresh ? "{\"ts_ms\":" + std::to_string(wallStart + writtenAt) + "}"
                                                   : "{\"ts_ms\":17";
        }
        const ipc::SecondLook::Outcome out =
            look.take(ipc::pluginReadingFrom(file, wallStart + now, false), steadyStart + std::chrono::milliseconds(now),
                      wallStart + now);
        if (last && ipc::differsBeyondAge(*last, out.told.status)) {
            told.changes.emplace_back(now, out.told.status.alive.alive);
        }
        last = out.told.status;
        for (const ipc::PluginLogLine& line : log.update(out.told)) told.lines.push_back(lineText(line));
        secondLook = out.lookAgainAt ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                           *out.lookAgainAt - steadyStart)
                                           .count()
                                     : never;
        const auto left = ipc::untilStale(out.told.status.alive);
        expiry = left ? now + left->count() : never;
    }
    return told;
}

TEST(SecondLook, ADeleteThenRenameGapShorterThanTheSecondLookTellsNothing) {
    for (const std::int64_t gap : {20, 150, 199}) {
        const Told told = replay({{0, Beat::fresh}, {1000, Beat::missing}, {1000 + gap, Beat::fresh}}, 2000);
        EXPECT_EQ(told.changes, (std::vector<std::pair<std::int64_t, bool>>{})) << gap << " ms";
        EXPECT_EQ(told.lines, std::vector<std::string>{"alive"}) << gap << " ms";
    }
}

TEST(SecondLook, AGapTheSecondLookConfirmsIsOneOutage) {
    const Told told = replay({{0, Beat::fresh}, {1000, Beat::missing}, {1250, Beat::fresh}}, 2000);
    EXPECT_EQ(told.changes, (std::vector<std::pair<std::int64_t, bool>>{{1200, false}, {1250, true}}));
    EXPECT_EQ(told.lines, (std::vector<std::string>{"alive", "not alive heartbeat-missing", "alive"}));
}

// Five times a second for six seconds, each gap 20 ms: the second look of
// one gap must not land in the next.
TEST(SecondLook, ARepeatedShortGapTellsNothing) {
    std::map<std::int64_t, Beat> writes{{0, Beat::fresh}};
    for (std::int64_t at = 200; at <= 6000; at += 200) {
        writes[at] = Beat::missing;
        writes[at + 20] = Beat::fresh;
    }
    const Told told = replay(writes, 7000);
    EXPECT_TRUE(told.changes.empty());
    EXPECT_EQ(told.lines, std::vector<std::string>{"alive"});
}

TEST(SecondLook, AHalfWrittenFileCaughtOnceTellsNothing) {
    const Told once = replay({{0, Beat::fresh}, {1000, Beat::halfWritten}, {1003, Beat::fresh}}, 2000);
    EXPECT_TRUE(once.changes.empty());
    EXPECT_EQ(once.lines, std::vector<std::string>{"alive"});

    // At start-up too: the first reading is judged against "no heartbeat".
    const Told first = replay({{0, Beat::halfWritten}, {5, Beat::fresh}}, 1000);
    EXPECT_EQ(first.changes, (std::vector<std::pair<std::int64_t, bool>>{{5, true}}));
    EXPECT_EQ(first.lines, std::vector<std::string>{"alive"});

    const Told stays = replay({{0, Beat::fresh}, {1000, Beat::halfWritten}}, 2000);
    EXPECT_EQ(stays.changes, (std::vector<std::pair<std::int64_t, bool>>{{1200, false}}));
    EXPECT_EQ(stays.lines,
              (std::vector<std::string>{"alive", "unreadable not-json", "not alive heartbeat-unreadable"}));
}

// Staleness keeps its own time: 3000 ms after the last write, whether the
// heartbeat stays there or went missing just before and is still in doubt.
TEST(SecondLook, ALiveHeartbeatTurnsStaleOnTime) {
    const Told left = replay({{0, Beat::fresh}}, 5000);
    EXPECT_EQ(left.changes, (std::vector<std::pair<std::int64_t, bool>>{{3000, false}}));
    EXPECT_EQ(left.lines, (std::vector<std::string>{"alive", "not alive stale"}));

    const Told gone = replay({{0, Beat::fresh}, {2900, Beat::missing}}, 5000);
    EXPECT_EQ(gone.changes, (std::vector<std::pair<std::int64_t, bool>>{{3000, false}}));
    EXPECT_EQ(gone.lines, (std::vector<std::string>{"alive", "not alive stale"}));
}

TEST(SecondLook, NoHeartbeatAtAllIsToldAtOnce) {
    const Told told = replay({{0, Beat::missing}}, 1000);
    EXPECT_TRUE(told.changes.empty());
    EXPECT_TRUE(told.lines.empty());
    // Gone for good after being alive: told once the second look agrees.
    const Told gone = replay({{0, Beat::fresh}, {500, Beat::missing}}, 5000);
    EXPECT_EQ(gone.changes, (std::vector<std::pair<std::int64_t, bool>>{{700, false}}));
    EXPECT_EQ(gone.lines, (std::vector<std::string>{"alive", "not alive heartbeat-missing"}));
}

}  // namespace
