/*
 * Turns the plugin's heartbeat file into a verdict on its health and liveness, and turns changes
 * in that verdict into log lines. readPluginOnce reads the file, then the clock, and hands both to
 * pluginReadingFrom, which decodes the bytes and has judgeDecoded name the first fault.
 * PluginLogState::update remembers what it last reported, so it must see the readings in the order
 * they were taken. logPluginLine formats one of the lines it returns.
 */
#include "ipc/plugin_report.hpp"

#include "ipc/ipc_dir.hpp"
#include "ipc/json.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "text/utf8.hpp"

namespace ipc {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The kind of the top-level value of syntactically good JSON.
std::string_view topLevelKind(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && isJsonSpace(bytes[at])) ++at;
    // Text that passed the syntax check has a value after its whitespace; "nothing" covers empty
    // or blank input and keeps the index in range.
    return at == bytes.size() ? "nothing" : jsonValueKind(bytes[at]);
}

}  // namespace

// Tests the encoding before the grammar, so that a UTF-16 file is named as such instead of failing
// as a stray character. An empty result means the text passed every test.
std::optional<JsonTextFault> judgeJsonText(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        return JsonTextFault{"byte-order-mark", "starts with the UTF-8 byte-order mark EF BB BF"};
    }
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        return JsonTextFault{"not-utf8", "starts with a UTF-16 byte-order mark"};
    }
    // The syntax check does not look at the encoding inside strings, so this pass is what finds
    // bad UTF-8 there. NUL needs its own test because it is valid UTF-8. In little-endian UTF-16
    // without a mark, '{' is 7B 00, which is reported at byte 1.
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes[at] == '\0') {
            return JsonTextFault{"not-utf8", "a NUL byte at byte " + std::to_string(at) + " (UTF-16?)"};
        }
        const text::DecodedChar c = text::decodeUtf8(bytes.substr(at));
        if (!c.valid) return JsonTextFault{"not-utf8", "invalid UTF-8 at byte " + std::to_string(at)};
        at += c.length;
    }
    if (text::Error syntax = checkJsonSyntax(bytes)) return JsonTextFault{"not-json", syntax.message()};
    return std::nullopt;
}

// The status query runs after the read, so the file may have changed in between. If neither flag
// ends up set, judgeDecoded falls back to the read error itself.
HeartbeatFile readHeartbeatForWatch(const PluginFiles& files) {
    HeartbeatFile file{readHeartbeatFile(files)};
    if (file.bytes.error) {
        // Only a failed read costs the status query that tells why.
        const platform::StatResult stat = platform::statPath(files.heartbeat);
        file.missing = stat.error.error && stat.error.kind == platform::FileErrorKind::notFound;
        // A file of exactly heartbeatMaxBytes is not too large; a directory's size says nothing
        // here.
        file.tooLarge = !stat.error.error && !stat.info.isDirectory &&
                        stat.info.size > static_cast<std::int64_t>(heartbeatMaxBytes);
    }
    return file;
}

namespace {

// The heartbeat decoded once, into both records, as far as it could be.
struct DecodedHeartbeat {
    pluginHeartbeat beat;
    // An error does not empty its record: after a wrong value the other fields are still stored,
    // while a syntax error leaves the defaults.
    text::Error beatError;
    heartbeatExtras extras;
    text::Error extrasError;
};

// Runs before the text has been judged, so either error may also be a syntax error. The two
// decodes are independent, and a wrong value in one record does not spoil the other.
DecodedHeartbeat decodeHeartbeat(const std::string& bytes) {
    DecodedHeartbeat d;
    d.beatError = decodeJson(bytes, jsonFields(d.beat));
    d.extrasError = decodeJson(bytes, jsonFields(d.extras));
    return d;
}

// The order of the tests matters. The missing and too-large flags accompany a read error, so they
// come before the general "cannot-read", and decoded is consulted only once the bytes are known to
// be an object.
HeartbeatHealth judgeDecoded(const HeartbeatFile& file, const DecodedHeartbeat& decoded) {
    using Kind = HeartbeatHealth::Kind;
    if (file.missing) return {};
    if (file.tooLarge) {
        return {Kind::unreadable, "too-large", "more than " + std::to_string(heartbeatMaxBytes) + " bytes"};
    }
    if (file.bytes.error) return {Kind::unreadable, "cannot-read", file.bytes.error.message()};
    const std::string& bytes = file.bytes.value;
    if (std::optional<JsonTextFault> fault = judgeJsonText(bytes)) {
        return {Kind::unreadable, std::move(fault->reason), std::move(fault->detail)};
    }
    // A top-level null decodes without error and stores nothing, so without this test it would
    // pass as a readable heartbeat.
    if (const std::string_view kind = topLevelKind(bytes); kind != "an object") {
        return {Kind::unreadable, "not-object", "the top level is " + std::string(kind)};
    }
    // The text is known to be good JSON by now, so what remains in these errors is a value of the
    // wrong type.
    if (decoded.beatError) return {Kind::unreadable, "wrong-type", decoded.beatError.message()};
    if (decoded.extrasError) return {Kind::unreadable, "wrong-type", decoded.extrasError.message()};
    HeartbeatHealth health;
    health.kind = Kind::readable;
    health.tsMs = decoded.beat.TsMs;
    return health;
}

}  // namespace

HeartbeatHealth judgeHeartbeat(const HeartbeatFile& file) {
    return judgeDecoded(file, file.bytes.error ? DecodedHeartbeat{} : decodeHeartbeat(file.bytes.value));
}

// The same answers as pluginAliveFrom and heartbeatExtrasFrom, with each
// record decoded once for them and the health alike.
PluginReading pluginReadingFrom(const HeartbeatFile& file, std::int64_t nowMs, bool closeRequested) {
    PluginReading reading;
    // Set before the early return, so a failed read still carries the close request.
    reading.status.closeRequested = closeRequested;
    if (file.bytes.error) {
        reading.health = judgeDecoded(file, {});
        return reading;  // not alive, age 0, the default settings
    }
    DecodedHeartbeat decoded = decodeHeartbeat(file.bytes.value);
    // Liveness depends on the beat record alone. A wrong type among the extras makes the health
    // unreadable but leaves this answer standing.
    if (!decoded.beatError) reading.status.alive = pluginAliveAt(decoded.beat.TsMs, nowMs);
    reading.health = judgeDecoded(file, decoded);
    // decoded.extras is given up here, so nothing below may read it.
    reading.status.extras = settledExtras(std::move(decoded.extras), decoded.extrasError);
    return reading;
}

PluginReading readPluginOnce(const std::string& ipcDir) {
    const PluginFiles files(ipcDir);
    const HeartbeatFile file = readHeartbeatForWatch(files);
    // Read after the file, so the time the read took cannot make a timestamp already in it look
    // later than now.
    const std::int64_t now = unixMillisNow();
    return pluginReadingFrom(file, now, closeRequested(files));
}

// Reports changes, not states: readings of alive, alive, stale give an alive line, no line, then a
// notAlive line. One reading can yield two lines, with the news about the file ahead of the news
// about liveness.
std::vector<PluginLogLine> PluginLogState::update(const PluginReading& reading) {
    using Kind = HeartbeatHealth::Kind;
    using Line = PluginLogLine;
    std::vector<Line> lines;
    const HeartbeatHealth& health = reading.health;
    // Without a readable heartbeat only the turn from alive is news.
    const auto turnNotAlive = [&](std::string reason) {
        if (liveness_ != Liveness::alive) return;
        lines.push_back({Line::Kind::notAlive, std::move(reason), {}, reading.status.alive.ageMs});
        liveness_ = Liveness::notAlive;
    };
    switch (health.kind) {
        case Kind::absent:
            // A missing file says nothing about its contents; a later fault
            // is news again.
            unreadable_.reset();
            turnNotAlive("heartbeat-missing");
            break;
        case Kind::unreadable:
            // Only the reason is compared, so a syntax error that moves to another byte is not
            // logged again. An empty unreadable_ differs from every reason, so the first fault is
            // logged.
            if (unreadable_ != health.reason) {
                lines.push_back({Line::Kind::unreadable, health.reason, health.detail, 0});
                unreadable_ = health.reason;
            }
            turnNotAlive("heartbeat-unreadable");
            break;
        case Kind::readable: {
            // Only a readable file announces the end of a fault; a missing one clears it silently.
            if (unreadable_) {
                lines.push_back({Line::Kind::readableAgain, {}, {}, 0});
                unreadable_.reset();
            }
            const AliveResult& alive = reading.status.alive;
            if (alive.alive && liveness_ != Liveness::alive) {
                lines.push_back({Line::Kind::alive, {}, {}, alive.ageMs});
                liveness_ = Liveness::alive;
            } else if (!alive.alive && liveness_ != Liveness::notAlive) {
                // A timestamp of 0 is taken to mean that none was given; a plugin not alive with
                // any other value is called stale.
                lines.push_back({Line::Kind::notAlive, health.tsMs == 0 ? "no-timestamp" : "stale", {}, alive.ageMs});
                liveness_ = Liveness::notAlive;
            }
            break;
        }
    }
    return lines;
}

// Each kind prints just the fields that update() fills for it: detail goes with unreadable, the
// age with alive and notAlive.
void logPluginLine(const PluginLogLine& line) {
    switch (line.kind) {
        case PluginLogLine::Kind::unreadable:
            logging::logf("[helper] plugin heartbeat unreadable reason=%s detail=%s", line.reason, line.detail);
            return;
        case PluginLogLine::Kind::readableAgain:
            logging::logf("[helper] plugin heartbeat readable again");
            return;
        case PluginLogLine::Kind::alive:
            logging::logf("[helper] plugin alive age_ms=%d", line.ageMs);
            return;
        case PluginLogLine::Kind::notAlive:
            logging::logf("[helper] plugin not alive reason=%s age_ms=%d", line.reason, line.ageMs);
            return;
    }
}

}  // namespace ipc
