// The command line: the input is argv, one argument per NUL-separated piece
// (the first is the program name); empty input is an empty argv.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "cli/command_line.hpp"

namespace {

std::string shownArgs(const std::vector<std::string>& args) {
    // The opening brace makes the size 1, so a comma goes in only once an argument has been
    // written; even an empty one adds its two quotes.
    std::string out = "{";
    for (const auto& a : args) out += (out.size() > 1 ? ", " : "") + fuzz::shown(a);
    return out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    if (!input.empty()) {
        std::size_t start = 0;
        while (true) {
            const std::size_t nul = input.find('\0', start);
            // A NUL at the very end yields a last, empty argument: "a" and a NUL give {"a", ""}.
            // There start equals the input's size, which substr still accepts.
            args.emplace_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
            if (nul == std::string_view::npos) break;
            start = nul + 1;
        }
    }
    const std::string context = "parseCommandLine of " + shownArgs(args);
    const cli::ParseOutcome outcome = cli::parseCommandLine(args);
    // The listing is built from the same program name the parser was given, because the help and
    // error cases compare it byte for byte.
    const std::string listing = cli::helpListing(args.empty() ? std::string_view() : std::string_view(args[0]));

    switch (outcome.kind) {
        case cli::ParseOutcome::Kind::run: {
            // A successful run writes nothing to standard error. The second command line mixes one
            // and two dashes, and values joined by '=' with values in the next argument. Its
            // closing "-port=x" stands after "--", so it must be left unread for the outcome to be
            // a run.
            CHECK(outcome.exitStatus == 0 && outcome.stderrText.empty(), context);
            // The options it found, given back in their plainest form, read the same.
            const std::vector<std::string> again = {
                "helper", "-port=" + std::to_string(outcome.options.port), "-web", outcome.options.web,
                "--version", outcome.options.version, "--", "-port=x"};
            // Passing web and version as separate arguments puts any text through unchanged,
            // including an empty value or one that starts with a dash.
            const cli::ParseOutcome second = cli::parseCommandLine(again);
            CHECK(second.kind == cli::ParseOutcome::Kind::run && second.options.port == outcome.options.port &&
                      second.options.web == outcome.options.web && second.options.version == outcome.options.version,
                  context + ": its options read differently as " + shownArgs(again));
            break;
        }
        case cli::ParseOutcome::Kind::help:
            CHECK(outcome.exitStatus == 0 && outcome.stderrText == listing, context);
            break;
        case cli::ParseOutcome::Kind::error: {
            // One message line, then the listing.
            CHECK(outcome.exitStatus == 2, context);
            const std::string& text = outcome.stderrText;
            // The message needs at least one byte besides its newline. This check also comes
            // before the subtraction below, which would wrap if the text were shorter than the
            // listing.
            CHECK(text.size() > listing.size() + 1 && text.ends_with(listing), context + " wrote " + fuzz::shown(text));
            const std::string_view message = std::string_view(text).substr(0, text.size() - listing.size());
            // A message may quote an argument, newline included. Only when no argument contains
            // one must the first newline in the message also be its last byte.
            bool multiLineArg = false;
            for (const auto& a : args) multiLineArg = multiLineArg || a.find('\n') != std::string::npos;
            CHECK(message.ends_with('\n') && (multiLineArg || message.find('\n') == message.size() - 1),
                  context + " wrote the message " + fuzz::shown(message));
            // The message must open with one of these four wordings, so a new kind of error needs
            // its opening added to the list.
            bool known = false;
            for (const std::string_view start : {"bad flag syntax: -", "flag provided but not defined: -",
                                                 "flag needs an argument: -", "invalid value \""}) {
                known = known || message.starts_with(start);
            }
            CHECK(known, context + " wrote the message " + fuzz::shown(message));
            break;
        }
    }
    return 0;
}
