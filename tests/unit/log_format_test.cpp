#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace {

using logging::formatMessage;

TEST(LogFormat, PlaceholdersOfEveryKind) {
    const std::string owned = "owned";
    const std::string_view view = "view";
    EXPECT_EQ(formatMessage("[helper] version %s", "0.1.0 build 20"), "[helper] version 0.1.0 build 20");
    EXPECT_EQ(formatMessage("%s|%s|%s", owned, view, static_cast<const char*>("ptr")), "owned|view|ptr");
    EXPECT_EQ(formatMessage("%d %d %d", INT64_MIN, UINT64_MAX, 0), "-9223372036854775808 18446744073709551615 0");
    EXPECT_EQ(formatMessage("%d %d", static_cast<std::int8_t>(-128), static_cast<std::uint8_t>(255)), "-128 255");
    EXPECT_EQ(formatMessage("%t,%t", true, false), "true,false");
    EXPECT_EQ(formatMessage("err=%v", text::Error("rename a b: access denied")), "err=rename a b: access denied");
    EXPECT_EQ(formatMessage("100%% of %d%%", 3), "100% of 3%");
    EXPECT_EQ(formatMessage("[helper] focus-lr marker written (browser sendBeacon)"),
              "[helper] focus-lr marker written (browser sendBeacon)");
}

TEST(LogFormat, ExtrasPrintSortedWithoutQuotes) {
    EXPECT_EQ(formatMessage("extra=%v", text::actionExtras{}), "extra=map[]");
    const text::actionExtras extras{{"b", std::int64_t{2}}, {"a", std::string("x")}};
    EXPECT_EQ(formatMessage("extra=%v", extras), "extra=map[a:x b:2]");
    const text::actionExtras mixed{{"n", std::int64_t{-7}}, {"Z", std::string("")}, {"a b", std::string("c d")}};
    EXPECT_EQ(formatMessage("%v", mixed), "map[Z: a b:c d n:-7]");
}

TEST(LogFormat, ArgumentsCannotBreakTheLine) {
    // Control bytes and the UTF-8 of C1 controls, U+2028 and U+2029 from
    // arguments are escaped; other bytes from 0x80 up (UTF-8 and invalid
    // bytes alike) stay as they are.
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"a\nb", "a\\nb"},
        {"\r\n\t", "\\r\\n\\t"},
        {std::string("\x00\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
        {"caf\xC3\xA9 \xFF\x80", "caf\xC3\xA9 \xFF\x80"},
        {"plain \\n stays", "plain \\n stays"},
        // C1 controls and the line and paragraph separators, as \u escapes.
        {"a\xC2\x85" "b", "a\\u0085b"},
        {"\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
        {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029"},
        // Their neighbours and broken forms stay as they are.
        {"\xC2\xA0\xC2\x7F \xC2", "\xC2\xA0\xC2\\x7f \xC2"},
        {"\xE2\x80\xA7\xE2\x80\xAA\xE2\x80 \xE2\x81\xA8", "\xE2\x80\xA7\xE2\x80\xAA\xE2\x80 \xE2\x81\xA8"},
        {"\xC3\x85\x85", "\xC3\x85\x85"},  // a lone continuation byte is no C1 control
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatMessage("%s", c.input), c.expected);
        EXPECT_EQ(formatMessage("%v", text::Error(c.input)), c.expected);
        EXPECT_EQ(formatMessage("%v", text::actionExtras{{c.input, c.input}}), "map[" + c.expected + ":" + c.expected + "]");
    }
    // The fixed format is the caller's own text and is left alone.
    EXPECT_EQ(formatMessage("a\tb %s\n", "c"), "a\tb c\n");
}

// A value that ends inside a sequence is looked at only up to its end: each
// view below is followed by the byte that would complete the sequence.
TEST(LogFormat, ValueEndingMidSequenceStaysInside) {
    struct Case {
        std::string_view input;
        std::string expected;
    } cases[] = {
        {std::string_view("a\xC2\x85", 2), "a\xC2"},
        {std::string_view("\xE2\x80\xA8", 2), "\xE2\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatMessage("%s", c.input), c.expected);
}

TEST(LogFormat, WholeLine) {
    using namespace std::chrono;
    const auto time = sys_days(year(2025) / 3 / 7) + hours(9) + minutes(5) + seconds(2) + nanoseconds(42'900'000);
    EXPECT_EQ(logging::formatLine(time, "[helper] version %s", "0.1.0 build 20"),
              "2025-03-07T09:05:02.042Z [helper] version 0.1.0 build 20\n");
    EXPECT_EQ(logging::formatLine(time, "[helper] listening on %s web_root=%s ipc_dir=%s pid=%d", "127.0.0.1:0",
                                  "web", "/tmp/lr-marlowick", std::int64_t{42}),
              "2025-03-07T09:05:02.042Z [helper] listening on 127.0.0.1:0 web_root=web ipc_dir=/tmp/lr-marlowick pid=42\n");
    EXPECT_EQ(logging::formatLine(time, "[helper] focus-lr marker written (browser sendBeacon)"),
              "2025-03-07T09:05:02.042Z [helper] focus-lr marker written (browser sendBeacon)\n");
}

// The consteval constructor rejects exactly the formats for which this is
// false; a mismatch therefore fails to compile.
TEST(LogFormat, FormatCheckMatchesPlaceholdersToArguments) {
    struct Case {
        std::string_view format;
        std::string_view verbs;
        bool matches;
    } cases[] = {
        {"", "", true},
        {"no placeholders", "", true},
        {"100%%", "", true},
        {"%s %d %t %v", "sdtv", true},
        {"%s", "", false},         // missing argument
        {"text", "s", false},      // surplus argument
        {"%s %s", "s", false},
        {"%d", "s", false},        // wrong kind
        {"%s", "d", false},
        {"%q", "s", false},        // unknown placeholder
        {"trailing %", "", false},
        {"%", "", false},
        {"%s", std::string_view("\0", 1), false},  // a type that no placeholder takes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logging::detail::formatMatches(c.format, c.verbs), c.matches) << c.format << " / " << c.verbs;
    }
}

TEST(LogFormat, ArgumentTypesMapToOnePlaceholder) {
    using logging::detail::verbFor;
    constexpr char verbs[] = {
        verbFor<const char*>(), verbFor<char[4]>(), verbFor<std::string>(), verbFor<std::string_view>(),
        verbFor<int>(),         verbFor<std::uint64_t>(), verbFor<std::int8_t>(), verbFor<bool>(),
        verbFor<text::Error>(), verbFor<text::actionExtras>(), verbFor<char>(), verbFor<double>(),
        verbFor<__int128>(),
    };
    EXPECT_EQ(std::string_view(verbs, sizeof verbs), std::string_view("ssssdddtvv\0\0\0", 13));
}

}  // namespace
