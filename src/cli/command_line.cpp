/*
 * Turns the program's arguments into an Options value, or into the text and exit status for a help
 * request or an error. One table of option definitions serves both the lookup during parsing and
 * the listing, so the two agree on which names exist. parseCommandLine walks the arguments from
 * left to right, and the first bad one ends the walk through failure, which puts the listing below
 * the message. Values are stored by name, not through the table: a new entry also needs its own
 * branch in parseCommandLine and defaultText, or it is handled as the version.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <string>

#include "cli/int_literal.hpp"
#include "text/quote.hpp"

namespace cli {
namespace {

enum class ValueKind { integer, text };

// The kind shapes only the listing: the fallback value name, and whether the default is quoted.
// Parsing does not consult it.
struct OptionDefinition {
    std::string_view name;
    ValueKind kind;
    // A back-quoted phrase, if any, names the value in the listing.
    std::string_view usage;
};

// In name order, which is the listing's order.
constexpr OptionDefinition optionDefinitions[] = {
    {"port", ValueKind::integer, "HTTP port to listen on (localhost)"},
    {"version", ValueKind::text, "Plugin version string (e.g. '0.1.0 build 20') \xE2\x80\x94 for logging only."},
    {"web", ValueKind::text,
     "Path of the web UI `directory`; required when the executable runs from its build tree, where no web UI "
     "lies beside it; optional for an installed executable, which then uses the \"web\" directory beside it"},
};

// The default as the listing shows it, taken from Options itself; empty
// when the default is empty.
std::string defaultText(const OptionDefinition& option) {
    const Options defaults;
    if (option.name == "port") return std::to_string(defaults.port);
    if (option.name == "web") return defaults.web;
    return defaults.version;
}

// The match is exact and case-sensitive. The pointer refers to the constant table, so it stays
// valid; null means an unknown name.
const OptionDefinition* findOption(std::string_view name) {
    const auto it = std::find_if(std::begin(optionDefinitions), std::end(optionDefinitions),
                                 [name](const OptionDefinition& option) { return option.name == name; });
    return it == std::end(optionDefinitions) ? nullptr : it;
}

// The "web" usage holds `directory`, so its entry is headed "-web directory" and the text loses
// the back quotes. "port" has none, so it is headed "-port int" and ends in "(default 9417)".
void appendEntry(std::string& out, const OptionDefinition& option) {
    std::string_view valueName = option.kind == ValueKind::integer ? "int" : "string";
    std::string usage(option.usage);
    const auto open = usage.find('`');
    const auto close = open == std::string::npos ? std::string::npos : usage.find('`', open + 1);
    if (close != std::string::npos) {
        // Taken from option.usage, not from the local copy, so the erasures below cannot disturb
        // the view.
        valueName = option.usage.substr(open + 1, close - open - 1);
        // The closing quote goes first; erasing the opening one would shift close by one.
        usage.erase(close, 1);
        usage.erase(open, 1);
    }
    out += "  -";
    out += option.name;
    out += ' ';
    out += valueName;
    out += "\n    \t";
    out += usage;
    if (const std::string shown = defaultText(option); !shown.empty()) {
        out += " (default ";
        out += option.kind == ValueKind::integer ? shown : text::quoteForMessage(shown);
        out += ')';
    }
    out += '\n';
}

// Options read before the error are dropped: the outcome carries the defaults and status 2.
ParseOutcome failure(const std::vector<std::string>& args, std::string message) {
    message += '\n';
    message += helpListing(args.empty() ? std::string_view() : std::string_view(args[0]));
    return {ParseOutcome::Kind::error, Options{}, std::move(message), 2};
}

}  // namespace

std::string helpListing(std::string_view programName) {
    std::string out = "Usage of ";
    out += programName;
    out += ":\n";
    for (const OptionDefinition& option : optionDefinitions) appendEntry(out, option);
    return out;
}

ParseOutcome parseCommandLine(const std::vector<std::string>& args) {
    Options options;
    std::size_t next = 1;
    while (next < args.size()) {
        const std::string_view arg = args[next];
        // A lone "-" or a plain word ends the options without an error.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {
                ++next;
                break;
            }
        }
        std::string_view name = arg.substr(dashes);
        // Catches forms such as "---web", "-=x" and "--=x".
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return failure(args, "bad flag syntax: " + std::string(arg));
        ++next;

        bool hasValue = false;
        std::string_view value;
        // Only the first "=" splits, so "-web=a=b" gives "a=b". "-web=" gives an empty value that
        // still counts as present and does not consume the next argument.
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }

        const OptionDefinition* option = findOption(name);
        if (option == nullptr) {
            // Reached only because the table has neither name. Help takes effect at once, so later
            // arguments are not checked.
            if (name == "h" || name == "help") {
                return {ParseOutcome::Kind::help, options, helpListing(args[0]), 0};
            }
            return failure(args, "flag provided but not defined: -" + std::string(name));
        }
        // The next argument is the value whatever it looks like, "-x" included.
        if (!hasValue && next < args.size()) {
            value = args[next++];
            hasValue = true;
        }
        if (!hasValue) return failure(args, "flag needs an argument: -" + std::string(name));

        if (option->name == "port") {
            const IntLiteral port = parseIntLiteral(value);
            if (port.status != IntLiteralStatus::ok) {
                const char* reason = port.status == IntLiteralStatus::outOfRange ? "value out of range" : "parse error";
                return failure(args, "invalid value " + text::quoteForMessage(value) + " for flag -" + std::string(name) + ": " +
                                         reason);
            }
            options.port = port.value;
        } else if (option->name == "web") {
            options.web = value;
        } else {
            options.version = value;
        }
    }
    // A repeated option has overwritten the earlier value, so the last one wins.
    return {ParseOutcome::Kind::run, options, std::string(), 0};
}

}  // namespace cli
