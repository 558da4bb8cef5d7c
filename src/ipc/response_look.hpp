#pragma once
// One look at a waiting action's response file, decided from what is known
// at that moment: whether the deadline has passed, what the directory
// listing said about the file, and what a read gives.
#include <string>
#include <utility>

#include "text/error.hpp"

namespace ipc {

// What the latest listing of the IPC directory said about the file; unknown
// for looks that come without one (the first look, a watch event).
enum class Listed { unknown, absent, present };

// withdrawAsked never comes from a look: the action's owner has gone.
enum class LookVerdict { notYet, answered, timedOut, withdrawAsked };

struct LookResult {
    LookVerdict verdict = LookVerdict::notYet;
    std::string bytes;  // answered only
};

// deadlinePassed is "now >= deadline", taken just before the call, so no
// read starts at or after the deadline. A file the listing did not show is
// not read. A failed or empty read means "not yet".
template <class Read>
LookResult lookForResponse(bool deadlinePassed, Listed listed, Read&& read) {
    if (deadlinePassed) return {LookVerdict::timedOut, {}};
    if (listed == Listed::absent) return {};
    text::Result<std::string> content = std::forward<Read>(read)();
    if (content.error || content.value.empty()) return {};
    return {LookVerdict::answered, std::move(content.value)};
}

}  // namespace ipc
