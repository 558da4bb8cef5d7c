// What the log says about the plugin: why a heartbeat or an answer is not
// what the plugin promised, and one line per change of state, never one per
// reading.
#include "ipc/plugin_report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/ipc_dir.hpp"
#include "ipc_scratch_dir.hpp"
#include "platform/platform.hpp"

// Named, not anonymous: the unit build joins the test files of a module.
namespace plugin_report_test {

// Unix time in milliseconds, the unit of ts_ms. It has thirteen digits, so the log table can
// multiply it by 1000 without overflowing 64 bits.
constexpr std::int64_t now = 1'795'678'740'095;

// Stands for a read that succeeded: the bytes with an empty error and both flags false. The first
// flag marks a missing file, the second one past the size limit, as the first two rows of the
// table below set them.
ipc::HeartbeatFile holding(std::string bytes) { return {{std::move(bytes), {}}, false, false}; }

// Rows run from faults of the file itself, through encoding and syntax, to the shape and types of
// the record. A record without ts_ms still counts as readable; whether the plugin is alive is a
// separate question. Byte positions in a detail count from zero: in the Latin-1 row 19 bytes come
// before FC, so the detail says "at byte 19".
TEST(HeartbeatHealth, ReasonsTable) {
    using Kind = ipc::HeartbeatHealth::Kind;
    // The UTF-16 rows build their strings with an explicit length of 6, because the NUL bytes
    // inside would otherwise end the text early.
    struct Case {
        const char* name;
        ipc::HeartbeatFile file;
        Kind kind;
        const char* reason;
        const char* detailPart;
    } cases[] = {
        {"missing", {{{}, text::Error("open heartbeat.json: no such file")}, true, false}, Kind::absent, "", ""},
        {"too large", {{{}, text::Error("read heartbeat.json: larger than 1048576 bytes")}, false, true},
         Kind::unreadable, "too-large", "1048576"},
        {"a directory", {{{}, text::Error("read heartbeat.json: is a directory")}, false, false}, Kind::unreadable,
         "cannot-read", "is a directory"},
        {"UTF-8 byte-order mark", holding("\xEF\xBB\xBF{\"ts_ms\":5}"), Kind::unreadable, "byte-order-mark", "EF BB BF"},
        {"UTF-16LE", holding(std::string("\xFF\xFE{\0\"\0", 6)), Kind::unreadable, "not-utf8", "UTF-16"},
        {"UTF-16 without a mark", holding(std::string("{\0\"\0t\0", 6)), Kind::unreadable, "not-utf8", "UTF-16?"},
        {"Latin-1 text", holding("{\"color_scheme\":\"gr\xFC\"}"), Kind::unreadable, "not-utf8", "at byte 19"},
        {"empty", holding(""), Kind::unreadable, "not-json", "end of input"},
        {"cut short", holding("{\"ts_ms\":17"), Kind::unreadable, "not-json", "end of input"},
        {"two objects", holding("{}{}"), Kind::unreadable, "not-json", "at byte 2"},
        {"an array", holding("[{\"ts_ms\":5}]"), Kind::unreadable, "not-object", "an array"},
        {"null", holding("null"), Kind::unreadable, "not-object", "null"},
        {"ts_ms quoted", holding(R"({"ts_ms":"5"})"), Kind::unreadable, "wrong-type", "ts_ms"},
        {"ts_ms with a fraction", holding(R"({"ts_ms":5.5})"), Kind::unreadable, "wrong-type", "ts_ms"},
        {"a setting of the wrong type", holding(R"({"ts_ms":5,"show_metadata":"yes"})"), Kind::unreadable,
         "wrong-type", "show_metadata"},
        {"good", holding(R"({"ts_ms":5,"color_scheme":"dark"})"), Kind::readable, "", ""},
        {"no ts_ms", holding(R"({"color_scheme":"dark"})"), Kind::readable, "", ""},
        {"white space around", holding(" \t\r\n{\"ts_ms\":5}\t\n"), Kind::readable, "", ""},
        {"an array after white space", holding("\t [1]"), Kind::unreadable, "not-object", "an array"},
    };
    for (const auto& c : cases) {
        const ipc::HeartbeatHealth health = ipc::judgeHeartbeat(c.file);
        EXPECT_EQ(health.kind, c.kind) << c.name;
        EXPECT_EQ(health.reason, c.reason) << c.name;
        // Only a part of the detail is looked for, so the wording around it may change. An empty
        // part is found at position 0 and passes with whatever detail there is.
        EXPECT_NE(health.detail.find(c.detailPart), std::string::npos) << c.name << ": " << health.detail;
    }
    // The table leaves tsMs unchecked, so one good record shows that the decoded timestamp is
    // handed on.
    EXPECT_EQ(ipc::judgeHeartbeat(holding(R"({"ts_ms":5})")).tsMs, 5);
}

// The watcher decodes each record once for liveness, settings and health;
// what it publishes must be what /status's separate readers would say.
TEST(PluginReading, AgreesWithTheStatusReaders) {
    // One second after the ts_ms of the first row, which is therefore 1000 ms old and alive, well
    // inside the 3000 ms limit. The other rows take the readers through wrong types, a top-level
    // null or array, and cut-off text.
    const std::int64_t nowMs = 1'700'000'000'000;
    const char* files[] = {
        R"({"ts_ms":1699999999000,"prefetch_state":"ready","color_scheme":"dark","show_metadata":false,"settings_generation":7})",
        R"({"prefetch_state":"","settings_generation":"7","ts_ms":1699999999000})",  // a failed read keeps the empty text
        R"({"prefetch_state":""})",
        R"({"ts_ms":"1699999999000","color_scheme":"dark"})",
        "null",
        "[1]",
        "{\"ts_ms\":17",
    };
    for (const char* bytes : files) {
        const ipc::HeartbeatFile file = holding(bytes);
        // The flag given as true must come back as closeRequested for every row, so a heartbeat
        // that cannot be decoded does not hide a request to close.
        const ipc::PluginReading reading = ipc::pluginReadingFrom(file, nowMs, true);
        // The separate readers get the same bytes and the same clock value as the combined
        // reading, so the ages can be compared exactly.
        const ipc::AliveResult alive = ipc::pluginAliveFrom(file.bytes, nowMs);
        const ipc::heartbeatExtras extras = ipc::heartbeatExtrasFrom(file.bytes);
        EXPECT_EQ(reading.status.alive.alive, alive.alive) << bytes;
        EXPECT_EQ(reading.status.alive.ageMs, alive.ageMs) << bytes;
        EXPECT_EQ(reading.status.extras.PrefetchState, extras.PrefetchState) << bytes;
        EXPECT_EQ(reading.status.extras.ColorScheme, extras.ColorScheme) << bytes;
        EXPECT_EQ(reading.status.extras.ShowMetadata, extras.ShowMetadata) << bytes;
        EXPECT_EQ(reading.status.extras.SettingsGeneration, extras.SettingsGeneration) << bytes;
        EXPECT_TRUE(reading.status.closeRequested) << bytes;
    }
}

TEST(JsonText, AnyOneValueIsFine) {
    // The judge returns something that tests true when there is a fault, so false means the text
    // is fine. Strings, numbers and null pass as well as objects and arrays, and white space
    // around the value does no harm.
    for (const char* good : {R"({"ok":true})", "[1,2]", "\"d\xC3\xA9j\xC3\xA0\"", " 5 ", "null"}) {
        EXPECT_FALSE(ipc::judgeJsonText(good)) << good;
    }
    // Refused are a bare word, empty text, two values one after the other even with a newline
    // between them, and a string holding C3 alone, which starts a two-byte UTF-8 sequence that is
    // never completed.
    for (const char* bad : {"done", "", "{\"ok\":true}\n{\"ok\":true}", "\"\xC3\""}) {
        EXPECT_TRUE(ipc::judgeJsonText(bad)) << bad;
    }
}

// A reading as the watcher makes it, for the log's memory.
ipc::PluginReading absent() { return {}; }

// Leaves status at its defaults, as a heartbeat that gave no data would. That is why the log table
// expects an age of 0 beside heartbeat-unreadable.
ipc::PluginReading unreadable(const char* reason) {
    ipc::PluginReading r;
    r.health = {ipc::HeartbeatHealth::Kind::unreadable, reason, "detail", 0};
    return r;
}

// Derives alive from the age with the real threshold, so negative ages count as alive. Age and
// timestamp are set independently: a row that wants no-timestamp must pass tsMs as 0 itself, since
// the default is a valid time.
ipc::PluginReading readable(std::int64_t ageMs, std::int64_t tsMs = now) {
    ipc::PluginReading r;
    r.health = {ipc::HeartbeatHealth::Kind::readable, "", "", tsMs};
    r.status.alive = {ageMs < ipc::staleThresholdMs, ageMs};
    return r;
}

// Flattens a line to its kind, reason and age so that rows can list plain strings. The detail is
// left out and not compared.
std::string describe(const ipc::PluginLogLine& line) {
    switch (line.kind) {
        case ipc::PluginLogLine::Kind::unreadable: return "unreadable " + line.reason;
        case ipc::PluginLogLine::Kind::readableAgain: return "readable again";
        case ipc::PluginLogLine::Kind::alive: return "alive " + std::to_string(line.ageMs);
        case ipc::PluginLogLine::Kind::notAlive: return "not alive " + line.reason + " " + std::to_string(line.ageMs);
    }
    return "?";
}

// Each row feeds readings in order to one log state. A fault that persists is logged once and a
// different reason again; removing the file forgets the fault, so the same one is then reported
// anew. A plugin not yet seen alive gets no "not alive" line for a missing or unreadable file, but
// does for a stale one. Seconds written as ts_ms give an age of 1793883061355 ms, hence stale,
// while microseconds give a negative age, hence alive.
TEST(PluginLog, OneLinePerChangeOfState) {
    struct Case {
        const char* name;
        std::vector<ipc::PluginReading> readings;
        std::vector<std::string> lines;
    } cases[] = {
        {"no heartbeat yet", {absent(), absent(), absent()}, {}},
        {"alive, older, stale, stale",
         {absent(), readable(5), readable(900), readable(3000), readable(4000)},
         {"alive 5", "not alive stale 3000"}},
        {"stale from the start, in seconds", {readable(now - now / 1000), readable(now - now / 1000 + 1000)},
         {"not alive stale " + std::to_string(now - now / 1000)}},
        {"from the future, in microseconds", {readable(now - now * 1000), readable(now - now * 1000 - 1000)},
         {"alive " + std::to_string(now - now * 1000)}},
        {"no timestamp", {readable(now, 0)}, {"not alive no-timestamp " + std::to_string(now)}},
        {"a stuck fault, then another, then mended",
         {unreadable("not-json"), unreadable("not-json"), unreadable("not-json"), unreadable("wrong-type"),
          unreadable("wrong-type"), readable(10), readable(20)},
         {"unreadable not-json", "unreadable wrong-type", "readable again", "alive 10"}},
        {"alive, then unreadable, then alive again",
         {readable(10), unreadable("not-utf8"), unreadable("not-utf8"), readable(10)},
         {"alive 10", "unreadable not-utf8", "not alive heartbeat-unreadable 0", "readable again", "alive 10"}},
        {"alive, then removed, then back",
         {readable(10), absent(), absent(), readable(10)},
         {"alive 10", "not alive heartbeat-missing 0", "alive 10"}},
        {"a fault, removed, the same fault again",
         {unreadable("too-large"), absent(), unreadable("too-large")},
         {"unreadable too-large", "unreadable too-large"}},
    };
    for (const auto& c : cases) {
        // A fresh state for each row, because what is logged depends on the readings before it.
        ipc::PluginLogState state;
        std::vector<std::string> got;
        for (const auto& reading : c.readings) {
            // One update may return several lines or none. Joining them all checks their order and
            // that there are no extra ones, but not which reading produced which line.
            for (const auto& line : state.update(reading)) got.push_back(describe(line));
        }
        EXPECT_EQ(got, c.lines) << c.name;
    }
}

// The watcher's one look reads the heartbeat once and tells a missing file
// from one it cannot take.
class PluginReadingFiles : public ipctest::ScratchIpcDir {};

TEST_F(PluginReadingFiles, MissingTooLargeAndGood) {
    using Kind = ipc::HeartbeatHealth::Kind;
    EXPECT_EQ(ipc::readPluginOnce(dir_).health.kind, Kind::absent);

    // One byte over the limit. The spaces would also fail as JSON, so the reason too-large shows
    // that size is judged before content. Writes return an error that tests true on failure, hence
    // ASSERT_FALSE.
    ASSERT_FALSE(platform::writeWholeFile(inDir("heartbeat.json"), std::string(ipc::heartbeatMaxBytes + 1, ' ')));
    const ipc::PluginReading big = ipc::readPluginOnce(dir_);
    EXPECT_EQ(big.health.reason, "too-large");
    EXPECT_FALSE(big.status.alive.alive);

    // A minute ahead of the clock, so the age stays negative and the plugin alive however slowly
    // the test runs.
    const std::int64_t ts = ipc::unixMillisNow() + 60'000;
    ASSERT_FALSE(platform::writeWholeFile(inDir("heartbeat.json"),
                                          "{\"ts_ms\":" + std::to_string(ts) + ",\"color_scheme\":\"dark\"}"));
    // The marker is empty, as its presence alone is the request.
    ASSERT_FALSE(platform::writeWholeFile(inDir("close-requested"), ""));
    const ipc::PluginReading good = ipc::readPluginOnce(dir_);
    EXPECT_EQ(good.health.kind, Kind::readable);
    EXPECT_EQ(good.health.tsMs, ts);
    EXPECT_TRUE(good.status.alive.alive);
    EXPECT_TRUE(good.status.closeRequested);
    EXPECT_EQ(good.status.extras.ColorScheme, "dark");
}

}  // namespace plugin_report_test
