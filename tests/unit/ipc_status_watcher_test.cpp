// What counts as a change for the event streams, when a live heartbeat goes
// stale, and the one reader that wakes its listeners.
#include "ipc/status_watcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipc/ipc_dir.hpp"
#include "ipc/plugin_status.hpp"
#include "ipc_scratch_dir.hpp"
#include "platform/platform.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

ipc::PluginStatus liveDark() {
    ipc::PluginStatus s;
    s.alive = {true, 120};
    s.closeRequested = false;
    s.extras.PrefetchState = "ready";
    s.extras.ColorScheme = "dark";
    s.extras.ShowMetadata = true;
    s.extras.SettingsGeneration = 4;
    return s;
}

TEST(StatusChange, EveryFieldButTheAgeCounts) {
    struct Case {
        const char* name;
        std::function<void(ipc::PluginStatus&)> change;
        bool differs;
    } cases[] = {
        {"nothing", [](ipc::PluginStatus&) {}, false},
        {"an older heartbeat, still alive", [](ipc::PluginStatus& s) { s.alive.ageMs = 2999; }, false},
        {"a heartbeat from the future", [](ipc::PluginStatus& s) { s.alive.ageMs = -5000; }, false},
        {"turned not alive", [](ipc::PluginStatus& s) { s.alive = {false, 3000}; }, true},
        {"unreadable heartbeat", [](ipc::PluginStatus& s) { s.alive = {false, 0}; }, true},
        {"close marker", [](ipc::PluginStatus& s) { s.closeRequested = true; }, true},
        {"prefetch state", [](ipc::PluginStatus& s) { s.extras.PrefetchState = "unknown"; }, true},
        {"colour scheme", [](ipc::PluginStatus& s) { s.extras.ColorScheme = "light"; }, true},
        {"colour scheme emptied", [](ipc::PluginStatus& s) { s.extras.ColorScheme.clear(); }, true},
        {"show metadata", [](ipc::PluginStatus& s) { s.extras.ShowMetadata = false; }, true},
        {"settings generation", [](ipc::PluginStatus& s) { s.extras.SettingsGeneration = 5; }, true},
    };
    for (const auto& c : cases) {
        const ipc::PluginStatus before = liveDark();
        ipc::PluginStatus after = before;
        c.change(after);
        EXPECT_EQ(ipc::differsBeyondAge(before, after), c.differs) << c.name;
        EXPECT_EQ(ipc::differsBeyondAge(after, before), c.differs) << c.name << " (reversed)";
    }
}

// The timer set from a reading brings the next reading exactly to the turn:
// with a fake wall clock, one millisecond before it the plugin is alive,
// at it not.
TEST(StaleTimer, FiresWhenTheHeartbeatTurnsStale) {
    const std::int64_t ts = 1'715'190'378'123;
    struct Case {
        const char* name;
        std::int64_t readAt;   // wall clock of the reading that sets the timer
        std::int64_t delayMs;  // the timer it sets
    } cases[] = {
        {"fresh", ts, 3000},
        {"half way", ts + 1500, 1500},
        {"one millisecond left", ts + 2999, 1},
        {"from the future", ts - 5000, 8000},
    };
    const text::Result<std::string> file{"{\"ts_ms\":" + std::to_string(ts) + "}", {}};
    for (const auto& c : cases) {
        const ipc::AliveResult first = ipc::pluginAliveFrom(file, c.readAt);
        ASSERT_TRUE(first.alive) << c.name;
        const auto delay = ipc::untilStale(first);
        ASSERT_TRUE(delay) << c.name;
        EXPECT_EQ(delay->count(), c.delayMs) << c.name;
        EXPECT_TRUE(ipc::pluginAliveFrom(file, c.readAt + delay->count() - 1).alive) << c.name;
        const ipc::AliveResult fired = ipc::pluginAliveFrom(file, c.readAt + delay->count());
        EXPECT_FALSE(fired.alive) << c.name;
        EXPECT_EQ(fired.ageMs, 3000) << c.name;
        // Once stale, time alone never makes it alive: no timer.
        EXPECT_FALSE(ipc::untilStale(fired)) << c.name;
    }
    EXPECT_FALSE(ipc::untilStale({false, 0})) << "unreadable heartbeat";
}

// A heartbeat in the wrong unit or at the 64-bit ends, followed with a fake
// clock through three hours of timer firings: the alive value is right, every
// wait lies between 1 ms and the cap, and the timer fires a bounded number
// of times (once for a near heartbeat, once per capped wait for a far one).
TEST(StaleTimer, WildTimestampsWaitBoundedSpells) {
    constexpr std::int64_t now = 1'795'678'740'095;
    constexpr std::int64_t horizonMs = 3 * 3'600'000;
    struct Case {
        const char* name;
        std::int64_t tsMs;
        bool alive;
        int firings;  // within the horizon
    } cases[] = {
        {"nanoseconds", now * 1'000'000, true, 3},
        {"microseconds", now * 1'000, true, 3},
        {"seconds", now / 1'000, false, 0},
        {"zero", 0, false, 0},
        {"largest", INT64_MAX, true, 3},
        {"smallest (the age wraps to far ahead)", INT64_MIN, true, 3},
        {"5e15", 5'000'000'000'000'000, true, 3},
        {"1 ms inside the limit", now - 2999, true, 1},
        {"at the limit", now - 3000, false, 0},
        {"1 ms past the limit", now - 3001, false, 0},
        {"1 ms ahead", now + 1, true, 1},
    };
    for (const auto& c : cases) {
        const text::Result<std::string> file{"{\"ts_ms\":" + std::to_string(c.tsMs) + "}", {}};
        std::int64_t clock = now;
        ipc::AliveResult reading = ipc::pluginAliveFrom(file, clock);
        EXPECT_EQ(reading.alive, c.alive) << c.name;
        int firings = 0;
        while (const auto wait = ipc::untilStale(reading)) {
            ASSERT_GE(wait->count(), 1) << c.name;
            ASSERT_LE(wait->count(), ipc::longestStaleWaitMs) << c.name;
            // What the watcher hands its timer: no overflow on the way.
            const auto timerWait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*wait);
            ASSERT_GT(timerWait.count(), 0) << c.name;
            clock += wait->count();
            if (clock - now > horizonMs) break;
            ++firings;
            reading = ipc::pluginAliveFrom(file, clock);
        }
        EXPECT_EQ(firings, c.firings) << c.name;
    }
}

class StatusWatcherFiles : public ipctest::ScratchIpcDir {
protected:
    // Waits on the listener's timer as an event stream does, until the
    // generation moves past seen or the limit passes.
    std::uint64_t waitForReading(ipc::StatusWatcher& watcher, ipc::StatusWatcher::Subscription& sub,
                                 std::uint64_t seen, std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (watcher.latest().generation == seen && std::chrono::steady_clock::now() < until) {
            bool woke = false;
            sub.wake().expires_at(until);
            sub.wake().async_wait([&](const boost::system::error_code&) { woke = true; });
            while (!woke) {
                // A reader with nobody to serve leaves the loop without work.
                if (io_.stopped()) io_.restart();
                io_.run_one_for(50ms);
            }
        }
        return watcher.latest().generation;
    }

    void writeHeartbeat(const std::string& json) {
        const std::string temporary = inDir("heartbeat.json.tmp");
        ASSERT_FALSE(platform::writeWholeFile(temporary, json));
        ASSERT_FALSE(platform::replacingRename(temporary, inDir("heartbeat.json")));
    }

    asio::io_context io_;
};

TEST_F(StatusWatcherFiles, WakesListenersOnChangesOnly) {
    auto watcher = ipc::StatusWatcher::make(dir_);
    auto sub = watcher->subscribe(io_.get_executor());
    std::uint64_t seen = waitForReading(*watcher, *sub, 0);
    ASSERT_EQ(seen, 1u) << "the first reading";
    EXPECT_FALSE(watcher->latest().status.alive.alive);

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    writeHeartbeat("{\"ts_ms\":" + std::to_string(now + 60'000) + ",\"color_scheme\":\"dark\"}");
    seen = waitForReading(*watcher, *sub, seen);
    ASSERT_EQ(seen, 2u);
    EXPECT_EQ(watcher->latest().status.extras.ColorScheme, "dark");

    // The same settings with a newer time: a reading, but no change.
    writeHeartbeat("{\"ts_ms\":" + std::to_string(now + 60'001) + ",\"color_scheme\":\"dark\"}");
    EXPECT_EQ(waitForReading(*watcher, *sub, seen, 300ms), seen);

    ASSERT_FALSE(platform::writeWholeFile(inDir("close-requested"), ""));
    seen = waitForReading(*watcher, *sub, seen);
    EXPECT_TRUE(watcher->latest().status.closeRequested);
    ASSERT_FALSE(platform::removePath(inDir("close-requested")));
    seen = waitForReading(*watcher, *sub, seen);
    EXPECT_FALSE(watcher->latest().status.closeRequested);
    EXPECT_EQ(seen, 4u);

    sub.reset();
    EXPECT_EQ(watcher->listenerCount(), 0u);
    io_.run_for(50ms);  // the reader lets go of the directory
}

// Unwatched, the reader misses changes; a new listener's first reading is
// made for it, so it starts from the truth and hears the change back.
TEST_F(StatusWatcherFiles, NewListenerGetsAFreshReadingAfterAnIdleSpell) {
    auto watcher = ipc::StatusWatcher::make(dir_);
    auto first = watcher->subscribe(io_.get_executor());
    const std::uint64_t seen = waitForReading(*watcher, *first, 0);
    ASSERT_FALSE(watcher->latest().status.alive.alive);
    first.reset();
    io_.run_for(50ms);
    io_.restart();

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    writeHeartbeat("{\"ts_ms\":" + std::to_string(now + 60'000) + "}");
    const std::uint64_t countBefore = watcher->latest().count;
    auto second = watcher->subscribe(io_.get_executor());
    const std::uint64_t afterIdle = waitForReading(*watcher, *second, seen);
    EXPECT_GT(watcher->latest().count, countBefore);
    EXPECT_TRUE(watcher->latest().status.alive.alive);

    ASSERT_FALSE(platform::removePath(inDir("heartbeat.json")));
    waitForReading(*watcher, *second, afterIdle);
    EXPECT_FALSE(watcher->latest().status.alive.alive);
}

// A heartbeat far ahead keeps its listener's reader idle: the timer waits
// out its capped spell instead of firing again and again.
TEST_F(StatusWatcherFiles, AFarFutureHeartbeatDoesNotSpin) {
    for (const char* ts : {"9223372036854775807", "-9223372036854775808", "5000000000000000"}) {
        writeHeartbeat(std::string("{\"ts_ms\":") + ts + "}");
        auto watcher = ipc::StatusWatcher::make(dir_);
        auto sub = watcher->subscribe(io_.get_executor());
        waitForReading(*watcher, *sub, 0);
        EXPECT_TRUE(watcher->latest().status.alive.alive) << ts;
        io_.restart();
        io_.run_for(300ms);
        EXPECT_LE(watcher->latest().count, 2u) << ts << ": readings in 300 ms with no file touched";
        sub.reset();
        io_.restart();
        io_.run_for(20ms);
        io_.restart();
    }
}

// A plugin rewriting its heartbeat as fast as it can: the reader keeps to
// one reading per readGap, and the last rewrite is read.
TEST_F(StatusWatcherFiles, ABurstOfRewritesCostsAReadingPerGap) {
    auto watcher = ipc::StatusWatcher::make(dir_);
    auto sub = watcher->subscribe(io_.get_executor());
    std::uint64_t seen = waitForReading(*watcher, *sub, 0);
    const std::uint64_t countBefore = watcher->latest().count;
    const auto ts = std::to_string(ipc::unixMillisNow() + 60'000);
    constexpr int rewrites = 300;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 1; i <= rewrites; ++i) {
        writeHeartbeat("{\"ts_ms\":" + ts + ",\"settings_generation\":" + std::to_string(i) + "}");
        io_.restart();
        io_.poll();  // the reader keeps up as it would beside the plugin
    }
    const auto took = std::chrono::steady_clock::now() - started;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (watcher->latest().status.extras.SettingsGeneration != rewrites && std::chrono::steady_clock::now() < until) {
        seen = waitForReading(*watcher, *sub, seen, 200ms);
    }
    EXPECT_EQ(watcher->latest().status.extras.SettingsGeneration, rewrites) << "the last rewrite is read";
    const auto readings = watcher->latest().count - countBefore;
    const auto gaps = static_cast<std::uint64_t>(took / ipc::readGap);
    EXPECT_LE(readings, gaps + 2) << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                  << " ms";
    EXPECT_LT(readings, static_cast<std::uint64_t>(rewrites) / 2);
}

// A heartbeat caught half-written and finished at once leaves no fault in
// the log; one that stays broken is named once, after a second look.
TEST_F(StatusWatcherFiles, AFaultIsLoggedOnlyWhenASecondLookFindsItToo) {
    std::vector<std::string> lines;
    auto watcher = ipc::StatusWatcher::make(dir_);
    watcher->runForGood(io_.get_executor(), [&](const ipc::PluginLogLine& line) {
        lines.push_back(line.kind == ipc::PluginLogLine::Kind::alive ? "alive" : line.reason);
    });
    io_.run_for(100ms);
    EXPECT_TRUE(lines.empty()) << "no heartbeat yet";

    const std::uint64_t before = watcher->latest().count;
    ASSERT_FALSE(platform::writeWholeFile(inDir("heartbeat.json"), "{\"ts_ms\":17"));
    io_.run_for(60ms);
    ASSERT_GT(watcher->latest().count, before) << "the half-written file was read";
    writeHeartbeat("{\"ts_ms\":" + std::to_string(ipc::unixMillisNow() + 60'000) + "}");
    io_.run_for(ipc::secondLookDelay * 2);
    EXPECT_EQ(lines, std::vector<std::string>{"alive"});

    ASSERT_FALSE(platform::writeWholeFile(inDir("heartbeat.json"), "{\"ts_ms\":17"));
    io_.run_for(ipc::secondLookDelay * 3);
    EXPECT_EQ(lines, (std::vector<std::string>{"alive", "not-json", "heartbeat-unreadable"}));
}

}  // namespace
