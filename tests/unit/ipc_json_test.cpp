/*
 * These tests pin down the JSON writer and reader byte by byte. The writer tests compare encoded
 * records and maps with exact text, while the reader tests decode into a small record through
 * field bindings and then look at both the returned error and the stored values. The two kinds of
 * failure differ: a syntax error stores nothing, whereas a value of the wrong type fails the read
 * but lets later keys through. A last test sends a record through both directions using the same
 * bindings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc/json.hpp"
#include "ipc/plugin_state.hpp"
#include "ipc/ready_heartbeat.hpp"
#include "text/quote.hpp"

namespace {

using ipc::FieldBinding;

// appendJsonString adds to what is already there, so starting from an empty string gives just the
// literal with its quotes.
std::string jsonString(std::string_view s) {
    std::string out;
    ipc::appendJsonString(out, s);
    return out;
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        const char* name;
        // A std::string with an explicit length keeps the NUL in the control row, where a plain
        // literal would end at once. The invalid-byte row splits its literal after \xFF because
        // the hex escape would otherwise take the "b" as another digit.
        std::string input;
        std::string json;
    } cases[] = {
        {"plain", "abc", R"("abc")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"other controls, lowercase hex", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
        {"slash and DEL unchanged", "/\x7F", "\"/\x7F\""},
        {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"non-ASCII kept as UTF-8", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        {"invalid byte", "a\xFF" "b", R"("a\ufffdb")"},
        {"one \\ufffd per invalid byte", "\xE2\x80", R"("\ufffd\ufffd")"},
        {"encoded surrogate is invalid", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.input), c.json) << c.name;
}

// The status and action replies quote their texts apart from this writer;
// where JSON leaves no choice both must give the same bytes.
TEST(JsonWriter, RequiredEscapesMatchTheReplyQuoting) {
    std::string required = "\"\\";
    // Starts at NUL, so with the quote and the backslash 34 single-byte strings are compared.
    for (char c = 0; c < 0x20; ++c) required += c;
    for (const char c : required) {
        const std::string one(1, c);
        EXPECT_EQ(jsonString(one), text::quoteForReply(one)) << static_cast<int>(c);
    }
}

TEST(JsonWriter, RecordInDeclarationOrder) {
    ipc::readyRecord r{1715190378000, 4242, 9417};
    EXPECT_EQ(ipc::encodeJson(ipc::jsonFields(r)), R"({"ts_ms":1715190378000,"pid":4242,"port":9417})");

    // The two fields not set here still appear in the output with their defaults; nothing is left
    // out for being empty.
    ipc::heartbeatExtras e;
    e.SettingsGeneration = -7;
    e.ShowMetadata = false;
    EXPECT_EQ(ipc::encodeJson(ipc::jsonFields(e)),
              R"({"prefetch_state":"unknown","color_scheme":"","show_metadata":false,"settings_generation":-7})");
}

TEST(JsonWriter, MapKeysInByteOrder) {
    // Entered out of order on purpose. By byte value B (0x42) comes before _ (0x5F), then the
    // lowercase letters, and é last because its first byte is 0xC3.
    const text::actionExtras m{{"id", std::string("x")}, {"b", std::int64_t{1}}, {"action", std::string("t")},
                         {"B", std::int64_t{2}}, {"_", std::int64_t{INT64_MIN}}, {"\xC3\xA9", std::string("<")}};
    EXPECT_EQ(ipc::encodeJson(m),
              R"({"B":2,"_":-9223372036854775808,"action":"t","b":1,"id":"x","é":"\u003c"})");
    EXPECT_EQ(ipc::encodeJson(text::actionExtras{}), "{}");
}

// A record with one field of each kind, for the reader tests.
struct Probe {
    // The defaults are neither zero, empty nor false, so a field left alone can be told from one
    // that was overwritten with a blank value.
    std::int64_t TsMs = 11;
    std::string Title = "default";
    bool Kept = true;

    // The bindings point into this object, so it has to outlive the decodeJson call that uses
    // them.
    std::vector<FieldBinding> fields() { return {{"ts_ms", &TsMs}, {"title", &Title}, {"kept", &Kept}}; }
};

// The values are kept even when ok is false, since a failed read may still have stored some
// fields.
struct ReadOutcome {
    bool ok;
    std::int64_t tsMs;
    std::string title;
    bool kept;
};

// The input copied into a heap block of exactly its size: a literal or a
// std::string has a NUL behind it that hides a read past the end, which
// ASan reports here.
class ExactBytes {
public:
    explicit ExactBytes(std::string_view s) : bytes_(new char[s.size()]), size_(s.size()) {
        if (size_) std::memcpy(bytes_.get(), s.data(), size_);
    }
    // Points into the block owned by this object and is valid only as long as it lives.
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

// Each call decodes into a fresh Probe, so no value carries over from an earlier input.
ReadOutcome read(std::string_view json) {
    Probe p;
    const ExactBytes bytes(json);
    const text::Error err = ipc::decodeJson(bytes.view(), p.fields());
    return {!err, p.TsMs, p.Title, p.Kept};
}

// Compares all the fields, so a row also proves that keys it does not mention kept their defaults.
void expectOutcome(std::string_view json, const ReadOutcome& want) {
    const ReadOutcome got = read(json);
    EXPECT_EQ(got.ok, want.ok) << json;
    EXPECT_EQ(got.tsMs, want.tsMs) << json;
    EXPECT_EQ(got.title, want.title) << json;
    EXPECT_EQ(got.kept, want.kept) << json;
}

TEST(JsonReader, SyntaxErrorsStoreNothing) {
    // Many rows hold a good "ts_ms":5 ahead of the error. TsMs must still be 11 afterwards, so a
    // reader that stored values as it went, before knowing that the whole text is well formed,
    // would fail here.
    const std::string_view bad[] = {
        "",
        "   ",
        "\xEF\xBB\xBF{\"ts_ms\":5}",  // byte-order mark
        R"({"ts_ms":5} x)",
        R"({"ts_ms":5}{})",
        R"({"ts_ms":5},)",
        R"({"ts_ms":05})",
        R"({"ts_ms":+5})",
        R"({"ts_ms":-})",
        R"({"ts_ms":5.})",
        R"({"ts_ms":.5})",
        R"({"ts_ms":5e})",
        R"({"ts_ms":5,"x":1e})",    // exponent without digits, in a skipped value
        R"({"ts_ms":5,"x":[1e]})",
        R"({"ts_ms":5,"x":1e+})",
        R"({"ts_ms":5,})",
        R"({"ts_ms" 5})",
        R"({ts_ms:5})",
        R"({"ts_ms":5)",
        R"({"title":"abc})",
        R"({"title":"a\)",  // input ends inside an escape
        R"({"ts_ms":5,"x":tru)",
        "{\"title\":\"a\tb\"}",  // raw control character inside a string
        R"({"title":"\x41"})",
        R"({"title":"\u12"})",
        R"({"ts_ms":5,"x":[1,2,]})",
        R"({"ts_ms":5,"x":[1 2]})",
        R"({"ts_ms":5,"x":{"a" 1}})",
        R"({"ts_ms":5,"x":tru})",
        R"({"ts_ms":5,"x":nul})",
        R"({"ts_ms":5,"x":True})",
        R"({"ts_ms":5,"x":NaN})",
        "{\"ts_ms\":5}\f",  // form feed is not JSON whitespace
        "{\"ts_ms\":5,\"x\":[[[[[[[[[[]]]]]]]]]}]",
    };
    for (std::string_view json : bad) {
        Probe p;
        const ExactBytes bytes(json);
        const text::Error err = ipc::decodeJson(bytes.view(), p.fields());
        EXPECT_TRUE(err) << json;
        EXPECT_NE(err.message().find("decode json:"), std::string::npos) << err.message();
        EXPECT_EQ(p.TsMs, 11) << json;
        EXPECT_EQ(p.Title, "default") << json;
    }
}

TEST(JsonReader, SyntaxErrorNamesTheOffendingByte) {
    Probe p;
    // Positions count from zero: the brace is 0, the quoted key takes 1 to 7, the colon is 8 and
    // the digit 0 is 9. The number ends there because a leading zero takes no further digits, so
    // the 1 at byte 10 is the offender.
    EXPECT_EQ(ipc::decodeJson(R"({"ts_ms":01})", p.fields()).message(),
              "decode json: invalid character '1' after object key:value pair at byte 10");
    EXPECT_EQ(ipc::decodeJson("\xEF\xBB\xBF{}", p.fields()).message(),
              "decode json: invalid character 0xEF looking for beginning of value at byte 0");
    EXPECT_EQ(ipc::decodeJson("", p.fields()).message(),
              "decode json: unexpected end of input looking for beginning of value at byte 0");
    EXPECT_EQ(ipc::decodeJson(R"({"ts_ms":1e})", p.fields()).message(),
              "decode json: invalid character '}' in exponent of numeric literal at byte 11");
}

TEST(JsonReader, DeepNestingInSkippedValuesIsFine) {
    // Deep enough that a reader recursing once per bracket would risk running out of stack.
    // Storing the 3 behind it shows that skipping stopped at the matching bracket.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    expectOutcome(R"({"x":)" + deep + R"(,"ts_ms":3})", {true, 3, "default", true});
    // One closing bracket short, so the depth must be counted and not just passed over. The empty
    // binding list means that nothing could be stored anyway.
    EXPECT_TRUE(ipc::decodeJson(std::string(100000, '[') + std::string(99999, ']'), {}));
}

TEST(JsonReader, TopLevelValues) {
    expectOutcome("null", {true, 11, "default", true});
    expectOutcome(" \t\r\nnull\n", {true, 11, "default", true});
    expectOutcome("{}", {true, 11, "default", true});
    // All of these are valid JSON but neither an object nor null, so the read fails, and the ts_ms
    // inside the array is not picked up.
    for (std::string_view other : {"[]", R"([{"ts_ms":5}])", R"("ts_ms")", "5", "true", "false"}) {
        expectOutcome(other, {false, 11, "default", true});
    }
}

TEST(JsonReader, StoresAndMatchesKeys) {
    struct Case {
        std::string_view json;
        ReadOutcome want;
    } cases[] = {
        {R"({"ts_ms":1715190378123,"title":"x","kept":false})", {true, 1715190378123, "x", false}},
        {R"( { "ts_ms" : -5 , "kept" : true } )", {true, -5, "default", true}},
        {R"({"ts_ms":-0})", {true, 0, "default", true}},
        {R"({"TS_MS":7})", {true, 7, "default", true}},
        {R"({"Ts_Ms":7})", {true, 7, "default", true}},
        {R"({"ts\u005fms":7})", {true, 7, "default", true}},
        {"{\"t\xC5\xBF_ms\":7}", {true, 7, "default", true}},                    // long s folds to S
        {"{\"T\xC4\xB1tle\":\"dotless\"}", {true, 11, "dotless", true}},        // dotless i folds to I
        {"{\"t\xC4\xB0tle\":\"dotted\"}", {true, 11, "dotted", true}},          // I with dot folds to I
        {"{\"\xE2\x84\xAA" "ept\":false}", {true, 11, "default", false}},        // Kelvin sign folds to K
        {"{\"t\xC3\xADtle\":\"i acute\"}", {true, 11, "default", true}},        // no fold to i
        {R"({"tsms":7,"ts_ms ":8,"other":{"ts_ms":9},"list":[1,"a",null]})", {true, 11, "default", true}},
        {R"({"x":"a\"","y":["\\",{"k":"\""}],"ts_ms":5})", {true, 5, "default", true}},  // escapes in skipped strings
        {R"({"ts_ms":1,"ts_ms":2,"TS_MS":3})", {true, 3, "default", true}},
        {R"({"ts_ms":null,"title":null,"kept":null})", {true, 11, "default", true}},
        {R"({"ts_ms":9223372036854775807})", {true, INT64_MAX, "default", true}},
        {R"({"ts_ms":-9223372036854775808})", {true, INT64_MIN, "default", true}},
    };
    // Among these rows, a null leaves the field as it was without an error, keys inside nested
    // objects are not matched, and the last duplicate wins: 1, 2, 3 ends as 3 even though the
    // third key matches only by folding.
    for (const auto& c : cases) expectOutcome(c.json, c.want);
}

TEST(JsonReader, ExactKeyMatchWinsOverFoldedMatch) {
    std::int64_t lower = 0, upper = 0;
    const FieldBinding fields[] = {{"id", &lower}, {"ID", &upper}};
    // "ID" matches the second field exactly and stores 2 there, although it also folds to the
    // first. "id" then stores 1 in lower, which "Id" overwrites with 3.
    EXPECT_FALSE(ipc::decodeJson(R"({"ID":2,"id":1,"Id":3})", fields));
    EXPECT_EQ(lower, 3);  // "Id" folds to the first field that matches
    EXPECT_EQ(upper, 2);
}

// The text is well formed here, so reading goes on after the bad value. Numbers are judged as
// written: 1.0 and 1e3 are whole but still refused, and 9223372036854775808 is one more than the
// field can hold.
TEST(JsonReader, WrongValuesFailButLaterKeysAreStored) {
    struct Case {
        std::string_view json;
        ReadOutcome want;
    } cases[] = {
        {R"({"ts_ms":"5","title":"after"})", {false, 11, "after", true}},
        {R"({"ts_ms":true,"title":"after"})", {false, 11, "after", true}},
        {R"({"ts_ms":1.0,"title":"after"})", {false, 11, "after", true}},
        {R"({"ts_ms":1e3,"title":"after"})", {false, 11, "after", true}},
        {R"({"ts_ms":1.715190378123e12,"title":"after"})", {false, 11, "after", true}},
        {R"({"ts_ms":9223372036854775808,"title":"after"})", {false, 11, "after", true}},
        {R"({"ts_ms":-9223372036854775809,"title":"after"})", {false, 11, "after", true}},
        {R"({"ts_ms":{"a":1},"title":"after"})", {false, 11, "after", true}},
        {R"({"ts_ms":[1],"title":"after"})", {false, 11, "after", true}},
        {R"({"title":5,"ts_ms":3})", {false, 3, "default", true}},
        {R"({"title":false,"ts_ms":3})", {false, 3, "default", true}},
        {R"({"title":["a"],"ts_ms":3})", {false, 3, "default", true}},
        {R"({"kept":"false","ts_ms":3})", {false, 3, "default", true}},
        {R"({"kept":0,"ts_ms":3})", {false, 3, "default", true}},
        {R"({"kept":{},"ts_ms":3})", {false, 3, "default", true}},
        // A later good duplicate is stored, but the earlier wrong one still fails the read.
        {R"({"ts_ms":"x","ts_ms":4})", {false, 4, "default", true}},
    };
    for (const auto& c : cases) expectOutcome(c.json, c.want);
}

TEST(JsonReader, WrongValueErrorNamesFieldAndValue) {
    Probe p;
    // Both values are wrong, and the message names the first one.
    EXPECT_EQ(ipc::decodeJson(R"({"ts_ms":1.0,"title":7})", p.fields()).message(),
              "decode json: cannot store the number 1.0 in field ts_ms: it takes a 64-bit integer");
    EXPECT_EQ(ipc::decodeJson(R"([1])", p.fields()).message(),
              "decode json: cannot store an array in a record: the top-level value must be an object or null");
}

TEST(JsonReader, StringUnescaping) {
    struct Case {
        std::string_view json;
        std::string title;
    } cases[] = {
        {R"({"title":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
        {R"({"title":"\u00e9\u00E9"})", "\xC3\xA9\xC3\xA9"},
        {R"({"title":"\u0000"})", std::string(1, '\0')},
        {R"({"title":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},           // surrogate pair
        {R"({"title":"\ud83d"})", "\xEF\xBF\xBD"},                     // lone high
        {R"({"title":"\ude00x"})", "\xEF\xBF\xBDx"},                   // lone low
        {R"({"title":"\ud83d\u0041"})", "\xEF\xBF\xBD" "A"},           // high then not a low
        {R"({"title":"\ud83d\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"{\"title\":\"a\xFF" "b\"}", "a\xEF\xBF\xBD" "b"},             // invalid byte
        {"{\"title\":\"\xE2\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // truncated sequence
        {"{\"title\":\"\xC3\xA9\xE2\x80\xA8\"}", "\xC3\xA9\xE2\x80\xA8"},  // raw UTF-8 kept
        {"{\"title\":\"ab\\ncd\xC3\xA9" "ef\xFF" "gh\"}", "ab\ncd\xC3\xA9" "ef\xEF\xBF\xBD" "gh"},  // runs of ASCII between the rest
    };
    for (const auto& c : cases) {
        Probe p;
        const ExactBytes bytes(c.json);
        EXPECT_FALSE(ipc::decodeJson(bytes.view(), p.fields())) << c.json;
        EXPECT_EQ(p.Title, c.title) << c.json;
    }
}

TEST(JsonReader, RoundTripsWhatTheWriterWrites) {
    ipc::heartbeatExtras out;
    // Mixes characters the writer must escape with a slash that it leaves alone, so the reader has
    // to undo each form.
    out.PrefetchState = "a<b>&\"\\\x01\xE2\x80\xA8/";
    out.ColorScheme = "dark";
    out.ShowMetadata = false;
    // The lowest value has no positive counterpart in 64 bits, so a reader that parsed the digits
    // first and negated afterwards could overflow.
    out.SettingsGeneration = INT64_MIN;
    const std::string bytes = ipc::encodeJson(ipc::jsonFields(out));

    ipc::heartbeatExtras in;
    EXPECT_FALSE(ipc::decodeJson(bytes, ipc::jsonFields(in)));
    EXPECT_EQ(in.PrefetchState, out.PrefetchState);
    EXPECT_EQ(in.ColorScheme, out.ColorScheme);
    EXPECT_EQ(in.ShowMetadata, out.ShowMetadata);
    EXPECT_EQ(in.SettingsGeneration, out.SettingsGeneration);
}

}  // namespace
