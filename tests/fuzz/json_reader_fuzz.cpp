// The JSON reader, decoding into each record kept in the IPC files.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "text_checks.hpp"
#include "ipc/json.hpp"
#include "ipc/plugin_report.hpp"
#include "ipc/plugin_state.hpp"
#include "ipc/ready_heartbeat.hpp"
#include "text/utf8.hpp"

namespace {

// One "key=value" text per field; equal texts mean equal fields.
std::vector<std::string> fieldTexts(std::span<const ipc::FieldBinding> fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) {
        std::string text = std::string(f.key) + "=";
        if (auto i = std::get_if<std::int64_t*>(&f.target)) text += std::to_string(**i);
        if (auto s = std::get_if<std::string*>(&f.target)) text += fuzz::shown(**s);
        if (auto b = std::get_if<bool*>(&f.target)) text += **b ? "true" : "false";
        out.push_back(std::move(text));
    }
    return out;
}

template <class Record>
std::vector<std::string> recordTexts(Record r) {
    return fieldTexts(ipc::jsonFields(r));
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += t + " ";
    return out;
}

// `plain` starts with the record's defaults, `primed` with other values in
// every field; the same input must store the same fields into both.
template <class Record>
void checkRecord(std::string_view input, const Record& primedStart) {
    Record plain;
    Record primed = primedStart;
    const std::vector<std::string> plainBefore = recordTexts(plain);
    const std::vector<std::string> primedBefore = recordTexts(primed);
    const text::Error err = ipc::decodeJson(input, ipc::jsonFields(plain));
    const text::Error primedErr = ipc::decodeJson(input, ipc::jsonFields(primed));
    const std::vector<std::string> plainAfter = recordTexts(plain);
    const std::vector<std::string> primedAfter = recordTexts(primed);

    const std::string context = "decodeJson of " + fuzz::shown(input) + " gave " + joined(plainAfter) +
                                (err ? "and the error " + fuzz::shown(err.message()) : std::string("and no error"));
    CHECK(static_cast<bool>(primedErr) == static_cast<bool>(err) && primedErr.message() == err.message(), context);
    if (err) CHECK(err.message().starts_with("decode json: "), context);

    // Bad syntax stores nothing; neither does a top-level value other than an object.
    if (const text::Error syntax = ipc::checkJsonSyntax(input)) {
        CHECK(err && err.message() == syntax.message(), context);
        CHECK(plainAfter == plainBefore && primedAfter == primedBefore, context);
        return;
    }
    const std::size_t first = input.find_first_not_of(" \t\r\n");
    if (input[first] != '{') {
        CHECK(static_cast<bool>(err) == (input[first] != 'n'), context);
        CHECK(plainAfter == plainBefore && primedAfter == primedBefore, context);
        return;
    }

    // A field is stored in both records or in neither; strings as valid UTF-8.
    for (std::size_t i = 0; i < plainAfter.size(); ++i) {
        CHECK(plainAfter[i] == primedAfter[i] || (plainAfter[i] == plainBefore[i] && primedAfter[i] == primedBefore[i]),
              context + "; over other values it gave " + joined(primedAfter));
    }
    for (const auto& f : ipc::jsonFields(plain)) {
        if (auto s = std::get_if<std::string*>(&f.target)) CHECK(fuzz::validUtf8(**s), context + ": field " + std::string(f.key));
    }

    // What the writer makes of the record reads back into the same record.
    const std::string encoded = ipc::encodeJson(ipc::jsonFields(plain));
    Record back = primedStart;
    const text::Error backErr = ipc::decodeJson(encoded, ipc::jsonFields(back));
    CHECK(!backErr && recordTexts(back) == plainAfter,
          context + "; written as " + fuzz::shown(encoded) + " it reads back as " + joined(recordTexts(back)) +
              (backErr ? " with the error " + fuzz::shown(backErr.message()) : std::string()));
}

// The judgement the log gives of a heartbeat or an answer agrees with the
// reader: fine exactly when the reader takes it whole.
void checkJudgement(std::string_view input) {
    const std::string context = "judgement of " + fuzz::shown(input);
    const bool wellFormed = !ipc::checkJsonSyntax(input) && fuzz::validUtf8(input);
    const auto fault = ipc::judgeJsonText(input);
    CHECK(fault.has_value() != wellFormed, context + (fault ? ": " + fault->reason : std::string(": none")));
    if (fault) CHECK(!fault->reason.empty() && !fault->detail.empty(), context);

    ipc::HeartbeatFile file{{std::string(input), {}}, false, false};
    const ipc::HeartbeatHealth health = ipc::judgeHeartbeat(file);
    ipc::pluginHeartbeat beat;
    ipc::heartbeatExtras extras;
    const bool takenWhole = wellFormed && input[input.find_first_not_of(" \t\r\n")] == '{' &&
                            !ipc::decodeJson(input, ipc::jsonFields(beat)) &&
                            !ipc::decodeJson(input, ipc::jsonFields(extras));
    CHECK((health.kind == ipc::HeartbeatHealth::Kind::readable) == takenWhole, context + ": " + health.reason);
    if (takenWhole) {
        CHECK(health.tsMs == beat.TsMs, context);
    } else {
        CHECK(!health.reason.empty(), context);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkRecord(input, ipc::readyRecord{-1, 42, 65535});
    checkRecord(input, ipc::pluginHeartbeat{INT64_MIN});
    checkRecord(input, ipc::heartbeatExtras{"primed", "dark\xE2\x80\xA8", false, INT64_MAX});
    checkJudgement(input);
    return 0;
}
