/*
 * Checks how the heartbeat's bytes become two independent answers: whether the plugin is alive and
 * how old its record is, and which settings it reports. Table tests feed ready-made read results
 * and a fixed clock to the pure functions, so ages can be compared exactly. The tests on a scratch
 * directory then go through the real file and the real clock, where ages can only be bounded. They
 * also cover the marker by which closing is requested, which is looked up by name and not by
 * content.
 */
#include "ipc/plugin_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ipc/ipc_dir.hpp"
#include "ipc_scratch_dir.hpp"
#include "platform/platform.hpp"

namespace {

// Fixed so that each expected age is a plain subtraction; the literal timestamps in the rows are
// chosen close to it.
constexpr std::int64_t now = 1715190378123;

// A read that succeeded, with an empty error, whatever the bytes hold. The helper after it is the
// opposite, an error and no bytes.
text::Result<std::string> file(std::string bytes) { return {std::move(bytes), {}}; }
text::Result<std::string> unreadable() { return {{}, text::Error("open heartbeat.json: access denied")}; }
std::string withTs(std::int64_t ts) { return R"({"ts_ms":)" + std::to_string(ts) + "}"; }

// Two kinds of not alive are told apart by the age. When the read or the decoding fails the age is
// 0; when the record decodes but ts_ms is absent or null, the timestamp stays 0 and the age is the
// whole clock value. The limit is exclusive: 2999 ms is alive, 3000 ms is not. In the last row,
// subtracting INT64_MIN wraps round to a negative age, which is below the limit and so alive.
TEST(PluginAlive, OutcomesTable) {
    struct Case {
        const char* name;
        text::Result<std::string> file;
        bool alive;
        std::int64_t ageMs;
    } cases[] = {
        {"unreadable", unreadable(), false, 0},
        {"empty", file(""), false, 0},
        {"byte-order mark", file(std::string("\xEF\xBB\xBF").append(withTs(now))), false, 0},
        {"truncated", file(R"({"ts_ms":1715)"), false, 0},
        {"array", file(std::string("[").append(withTs(now)).append("]")), false, 0},
        {"string", file(R"("x")"), false, 0},
        {"number", file("5"), false, 0},
        {"boolean", file("true"), false, 0},
        {"ts_ms quoted", file(R"({"ts_ms":"1715190378123"})"), false, 0},
        {"ts_ms with fraction", file(R"({"ts_ms":1715190378123.0})"), false, 0},
        {"ts_ms with exponent", file(R"({"ts_ms":1.715190378123e12})"), false, 0},
        {"ts_ms out of range", file(R"({"ts_ms":9223372036854775808})"), false, 0},
        {"top-level null", file("null"), false, now},
        {"no ts_ms", file(R"({"prefetch_state":"idle"})"), false, now},
        {"ts_ms null", file(R"({"ts_ms":null})"), false, now},
        {"2999 ms old", file(withTs(now - 2999)), true, 2999},
        {"just written", file(withTs(now)), true, 0},
        {"3000 ms old", file(withTs(now - 3000)), false, 3000},
        {"in the future", file(withTs(now + 5000)), true, -5000},
        {"key in capitals", file(R"({"TS_MS":1715190378000})"), true, 123},
        {"last duplicate counts", file(R"({"ts_ms":1,"ts_ms":1715190378100})"), true, 23},
        {"other keys not checked", file(R"({"settings_generation":"x","ts_ms":1715190378000})"), true, 123},
        {"difference wraps around", file(withTs(INT64_MIN)), true, now + INT64_MIN},
    };
    for (const auto& c : cases) {
        const ipc::AliveResult r = ipc::pluginAliveFrom(c.file, now);
        EXPECT_EQ(r.alive, c.alive) << c.name;
        EXPECT_EQ(r.ageMs, c.ageMs) << c.name;
    }
}

// Expected values in the order prefetch state, colour scheme, show metadata, settings generation.
// With nothing decoded they are "unknown", empty, true and 0.
struct Extras {
    std::string prefetch;
    std::string color;
    bool show;
    std::int64_t generation;
};

// A syntax error discards everything, but a value of the wrong type costs only its own field: with
// settings_generation quoted, the show_metadata after it is still taken as false. An empty
// prefetch_state becomes "unknown" only when the whole decode succeeded; after a type error it
// stays empty. A null leaves the default in place.
TEST(HeartbeatExtras, OutcomesTable) {
    struct Case {
        const char* name;
        text::Result<std::string> file;
        Extras want;
    } cases[] = {
        {"unreadable", unreadable(), {"unknown", "", true, 0}},
        {"syntax error", file(R"({"prefetch_state":"idle",)"), {"unknown", "", true, 0}},
        {"top-level null", file("null"), {"unknown", "", true, 0}},
        {"top-level array", file("[]"), {"unknown", "", true, 0}},
        {"all fields",
         file(R"({"ts_ms":1,"prefetch_state":"running","color_scheme":"dark","show_metadata":false,"settings_generation":42})"),
         {"running", "dark", false, 42}},
        {"empty prefetch_state after a good read", file(R"({"prefetch_state":"","color_scheme":"light"})"),
         {"unknown", "light", true, 0}},
        {"empty prefetch_state after a failed read",
         file(R"({"prefetch_state":"","color_scheme":"light","settings_generation":"5","show_metadata":false})"),
         {"", "light", false, 0}},
        {"show_metadata null", file(R"({"show_metadata":null})"), {"unknown", "", true, 0}},
        {"nulls keep every default",
         file(R"({"prefetch_state":null,"color_scheme":null,"settings_generation":null})"), {"unknown", "", true, 0}},
        {"wrong prefetch_state keeps the default", file(R"({"prefetch_state":7,"settings_generation":3})"),
         {"unknown", "", true, 3}},
    };
    for (const auto& c : cases) {
        const ipc::heartbeatExtras e = ipc::heartbeatExtrasFrom(c.file);
        EXPECT_EQ(e.PrefetchState, c.want.prefetch) << c.name;
        EXPECT_EQ(e.ColorScheme, c.want.color) << c.name;
        EXPECT_EQ(e.ShowMetadata, c.want.show) << c.name;
        EXPECT_EQ(e.SettingsGeneration, c.want.generation) << c.name;
    }
}

using PluginFiles = ipctest::ScratchIpcDir;

// A file that is not there must give the same results as the unreadable rows of both tables.
TEST_F(PluginFiles, MissingHeartbeatGivesDefaults) {
    const ipc::AliveResult r = ipc::pluginAlive(dir_);
    EXPECT_FALSE(r.alive);
    EXPECT_EQ(r.ageMs, 0);
    const ipc::heartbeatExtras e = ipc::readHeartbeatExtras(dir_);
    EXPECT_EQ(e.PrefetchState, "unknown");
    EXPECT_EQ(e.ColorScheme, "");
    EXPECT_TRUE(e.ShowMetadata);
    EXPECT_EQ(e.SettingsGeneration, 0);
}

TEST_F(PluginFiles, ReadsTheHeartbeatFile) {
    const std::string path = inDir("heartbeat.json");
    // Taken before any file is written, so it is a lower bound for the clock used later. A record
    // dated 100000 ms earlier is then at least that old, and no upper bound is asked for, as the
    // test may be slow.
    const std::int64_t before = ipc::unixMillisNow();
    ASSERT_FALSE(platform::writeWholeFile(path, R"({"ts_ms":)" + std::to_string(before - 100000) +
                                                    R"(,"prefetch_state":"idle","color_scheme":"dark"})"));
    const ipc::AliveResult stale = ipc::pluginAlive(dir_);
    EXPECT_FALSE(stale.alive);
    EXPECT_GE(stale.ageMs, 100000);
    EXPECT_EQ(ipc::readHeartbeatExtras(dir_).PrefetchState, "idle");
    EXPECT_EQ(ipc::readHeartbeatExtras(dir_).ColorScheme, "dark");

    // Shorter than the record it replaces. If the tail of the old text were left behind, the file
    // would be malformed and the age 0 instead of the clock.
    ASSERT_FALSE(platform::writeWholeFile(path, "null"));
    const ipc::AliveResult fromNull = ipc::pluginAlive(dir_);
    EXPECT_FALSE(fromNull.alive);
    EXPECT_GE(fromNull.ageMs, before);  // TsMs stayed 0, so the age is the clock itself

    // About eleven and a half days ahead. No lower limit is put on the age, so a clock that runs
    // ahead still counts as alive.
    ASSERT_FALSE(platform::writeWholeFile(path, R"({"ts_ms":)" + std::to_string(before + 1000000000) + "}"));
    const ipc::AliveResult future = ipc::pluginAlive(dir_);
    EXPECT_TRUE(future.alive);
    EXPECT_LT(future.ageMs, 0);
}

// Real heartbeats are a few hundred bytes; past 1 MiB the file is treated
// like a malformed one rather than read into memory on every /status.
TEST_F(PluginFiles, HeartbeatOver1MiBIsMalformed) {
    const std::string path = inDir("heartbeat.json");
    // Dated a minute ahead so that the age cannot reach the limit while the test runs; only the
    // size may then decide the outcome.
    const std::string json =
        R"({"ts_ms":)" + std::to_string(ipc::unixMillisNow() + 60000) + R"(,"prefetch_state":"idle"})";
    // The limit is inclusive: 1048576 bytes are still read, 1048577 are not. Padding with trailing
    // spaces keeps the JSON valid at both sizes.
    for (const std::size_t size : {std::size_t{1024 * 1024}, std::size_t{1024 * 1024 + 1}}) {
        const bool fits = size <= 1024 * 1024;
        ASSERT_FALSE(platform::writeWholeFile(path, json + std::string(size - json.size(), ' ')));
        const ipc::AliveResult r = ipc::pluginAlive(dir_);
        EXPECT_EQ(r.alive, fits) << size;
        if (!fits) {
            // Checked only for the oversized file, since the age of the accepted one depends on
            // the real clock.
            EXPECT_EQ(r.ageMs, 0) << size;
        }
        EXPECT_EQ(ipc::readHeartbeatExtras(dir_).PrefetchState, fits ? "idle" : "unknown") << size;
    }
}

TEST_F(PluginFiles, HeartbeatThatIsADirectoryCannotBeRead) {
    // A directory under the heartbeat's name exists but yields no bytes, and must end in the same
    // defaults as a missing file.
    ASSERT_FALSE(platform::makeDirectories(inDir("heartbeat.json")));
    const ipc::AliveResult r = ipc::pluginAlive(dir_);
    EXPECT_FALSE(r.alive);
    EXPECT_EQ(r.ageMs, 0);
    EXPECT_EQ(ipc::readHeartbeatExtras(dir_).PrefetchState, "unknown");
}

TEST_F(PluginFiles, CloseMarkerIsAnythingOfThatName) {
    const std::string marker = inDir("close-requested");
    EXPECT_FALSE(ipc::closeRequested(dir_));
    ASSERT_FALSE(platform::writeWholeFile(marker, ""));
    EXPECT_TRUE(ipc::closeRequested(dir_));
    // The file has to go first, because a directory cannot be made under a name already in use.
    ASSERT_FALSE(platform::removePath(marker));
    ASSERT_FALSE(platform::makeDirectories(marker));
    EXPECT_TRUE(ipc::closeRequested(dir_));
}

}  // namespace
