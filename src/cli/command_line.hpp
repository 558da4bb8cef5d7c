#pragma once
// The command line: -port, -web, -version, and -h/-help for the listing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct Options {
    std::int64_t port = 9417;
    std::string web;
    std::string version = "(unknown)";
};

struct ParseOutcome {
    enum class Kind { run, help, error } kind;
    Options options;
    // Everything meant for standard error, to be written in one piece:
    // empty to run; the listing for help; the message line and the listing
    // for an error.
    std::string stderrText;
    int exitStatus;
};

// args[0] is the program name as invoked; the options follow it. Parsing
// stops at "--" (consumed), at "-" and at the first argument that is not an
// option; whatever follows is ignored.
ParseOutcome parseCommandLine(const std::vector<std::string>& args);

// "Usage of <programName>:" and one entry per option, in name order.
std::string helpListing(std::string_view programName);

}  // namespace cli
