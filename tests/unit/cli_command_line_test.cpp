/*
 * Pins what the command line parser returns and the exact text it writes. Two tables feed
 * parseCommandLine a program name followed by a case's arguments, then compare the outcome's kind,
 * exit status and standard error text. Accepted lines leave that text empty and are checked for
 * their options. Help gives status 0 and errors give 2; both write the listing, an error with one
 * line of its own before it. The listing is a single shared constant, so changing an option's
 * description or default affects the listing test and the error table together.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

namespace {

using Kind = cli::ParseOutcome::Kind;

// Compared byte for byte, including the tab after four spaces and the dash as three UTF-8 bytes.
// The first line contains the program path, so tests using this text must pass that same path.
const char* const expectedListing =
    "Usage of C:\\Plugin\\helper.exe:\n"
    "  -port int\n"
    "    \tHTTP port to listen on (localhost) (default 9417)\n"
    "  -version string\n"
    "    \tPlugin version string (e.g. '0.1.0 build 20') \xE2\x80\x94 for logging only. (default \"(unknown)\")\n"
    "  -web directory\n"
    "    \tPath of the web UI directory; required when the executable runs from its build tree, where no web UI "
    "lies beside it; optional for an installed executable, which then uses the \"web\" directory beside it\n";

TEST(CommandLine, HelpListingIsExact) {
    EXPECT_EQ(cli::helpListing("C:\\Plugin\\helper.exe"), expectedListing);
}

// Arguments without the program name, and the options they must leave. The port is a 64-bit number
// because values that are no valid port, such as -5 and 70000, must also come through unchanged.
struct RunCase {
    std::vector<std::string> args;
    std::int64_t port;
    std::string web;
    std::string version;
};

// Options not given keep their defaults: 9417, an empty web and "(unknown)". One dash or two are
// equal, and a value follows '=' or is the next argument. That next argument is taken even if it
// looks like an option, so "-web -port" sets web to "-port". When an option repeats, the last one
// wins.
TEST(CommandLine, OptionsThatRun) {
    // Numbers may use a base prefix: 0x251c is 8192 + 1280 + 16 + 12 = 9500. "-web=a=b" is split
    // at the first '=' and leaves "a=b". An explicit empty value replaces the default, as
    // "-version=" shows.
    const RunCase cases[] = {
        {{}, 9417, "", "(unknown)"},
        {{"-port", "9500"}, 9500, "", "(unknown)"},
        {{"-port=9500"}, 9500, "", "(unknown)"},
        {{"--port", "9500"}, 9500, "", "(unknown)"},
        {{"--port=9500"}, 9500, "", "(unknown)"},
        {{"-port", "0x251c"}, 9500, "", "(unknown)"},
        {{"-port", "-5"}, -5, "", "(unknown)"},  // the listener, not the parser, rejects it
        {{"-port", "70000"}, 70000, "", "(unknown)"},
        {{"-port", "1", "-port", "2"}, 2, "", "(unknown)"},
        {{"-web", "-port"}, 9417, "-port", "(unknown)"},
        {{"-web", "relative\\dir"}, 9417, "relative\\dir", "(unknown)"},
        {{"-web=a=b"}, 9417, "a=b", "(unknown)"},
        {{"-web="}, 9417, "", "(unknown)"},
        {{"-web=x", "-web="}, 9417, "", "(unknown)"},
        {{"-version", "0.1.0 build 20"}, 9417, "", "0.1.0 build 20"},
        {{"-version="}, 9417, "", ""},
        {{"-web", "w", "-version", "v", "-port", "0"}, 0, "w", "v"},
        // Parsing stops at the first non-option, at "-" and after "--".
        {{"run", "-port", "1"}, 9417, "", "(unknown)"},
        {{"-port", "1", "--", "-port", "2"}, 1, "", "(unknown)"},
        {{"-port", "1", "-", "-port", "2"}, 1, "", "(unknown)"},
        {{"--", "-x"}, 9417, "", "(unknown)"},
        {{"-port", "1", "x", "-bogus"}, 1, "", "(unknown)"},
    };
    for (const RunCase& c : cases) {
        // Element 0 is the program name, not an option; without it the case's first argument would
        // be taken for the name.
        std::vector<std::string> args{"helper"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const cli::ParseOutcome outcome = cli::parseCommandLine(args);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(outcome.kind, Kind::run) << label;
        EXPECT_EQ(outcome.exitStatus, 0) << label;
        EXPECT_EQ(outcome.stderrText, "") << label;
        EXPECT_EQ(outcome.options.port, c.port) << label;
        EXPECT_EQ(outcome.options.web, c.web) << label;
        EXPECT_EQ(outcome.options.version, c.version) << label;
    }
}

// The first argument that settles the outcome decides: "-port 1 -h -x" is help, while "-x -h" is
// an error about -x. Undefined options are named with one dash however they were typed, but a
// syntax error repeats the argument whole. Names are case-sensitive. Since -port takes the next
// argument as its value, "-port -web" is a bad number, not a missing argument. Bad values are
// shown quoted and escaped, so a newline in one cannot break the message into two lines.
TEST(CommandLine, HelpAndErrorsWriteTheListing) {
    struct Case {
        std::vector<std::string> args;
        Kind kind;
        std::string firstLine;  // empty: the listing alone
        int exitStatus;
    } cases[] = {
        {{"-h"}, Kind::help, "", 0},
        {{"-help"}, Kind::help, "", 0},
        {{"--help"}, Kind::help, "", 0},
        {{"--h"}, Kind::help, "", 0},
        {{"-h=anything"}, Kind::help, "", 0},
        {{"--help="}, Kind::help, "", 0},
        {{"-port", "1", "-h", "-x"}, Kind::help, "", 0},
        {{"-x", "-h"}, Kind::error, "flag provided but not defined: -x", 2},
        {{"--x=1"}, Kind::error, "flag provided but not defined: -x", 2},
        {{"-Port", "1"}, Kind::error, "flag provided but not defined: -Port", 2},
        {{"-help2"}, Kind::error, "flag provided but not defined: -help2", 2},
        {{"-port", "1", "-x"}, Kind::error, "flag provided but not defined: -x", 2},
        {{"---port"}, Kind::error, "bad flag syntax: ---port", 2},
        {{"-=9"}, Kind::error, "bad flag syntax: -=9", 2},
        {{"--=9"}, Kind::error, "bad flag syntax: --=9", 2},
        {{"-port"}, Kind::error, "flag needs an argument: -port", 2},
        {{"--web"}, Kind::error, "flag needs an argument: -web", 2},
        {{"-port", "08080"}, Kind::error, "invalid value \"08080\" for flag -port: parse error", 2},
        {{"--port=08080"}, Kind::error, "invalid value \"08080\" for flag -port: parse error", 2},
        {{"-port="}, Kind::error, "invalid value \"\" for flag -port: parse error", 2},
        {{"-port", "-web"}, Kind::error, "invalid value \"-web\" for flag -port: parse error", 2},
        {{"-port", "a\"b\n"}, Kind::error, "invalid value \"a\\\"b\\n\" for flag -port: parse error", 2},
        {{"-port", "9223372036854775808"},
         Kind::error,
         "invalid value \"9223372036854775808\" for flag -port: value out of range",
         2},
    };
    for (const auto& c : cases) {
        // Must equal the path in expectedListing, because the parser puts it in the listing's
        // first line.
        std::vector<std::string> args{"C:\\Plugin\\helper.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const cli::ParseOutcome outcome = cli::parseCommandLine(args);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(outcome.kind, c.kind) << label;
        EXPECT_EQ(outcome.exitStatus, c.exitStatus) << label;
        const std::string expected = c.firstLine.empty() ? expectedListing : c.firstLine + "\n" + expectedListing;
        EXPECT_EQ(outcome.stderrText, expected) << label;
    }
}

}  // namespace
