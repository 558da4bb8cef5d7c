#pragma once
// The IPC directory: where it is, the paths of its files, atomic placement
// of a file in it, and the wall-clock readings its files carry.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/error.hpp"

namespace ipc {

// Files the helper writes into the directory are for this user and the
// plugin only. (Windows honours only the owner-write bit, which is set.)
inline constexpr unsigned ipcFileMode = 0600;

// The temporary directory joined with "lr-marlowick".
std::string computeIpcDir();

// The path of a file in the IPC directory dir.
std::string ipcPath(std::string_view dir, std::string_view name);

// The outcome of a placement; callers that report the two steps apart read
// which one failed.
struct Placement {
    text::Error error;          // empty when target is in place
    bool renameFailed = false;  // the write succeeded and the rename did not
};

// Writes target + ".tmp", then renames it over target, so a reader looking
// for target never sees it partly written. A failed write leaves the
// temporary file; a failed rename removes it and returns the rename's error.
Placement placeAtomically(const std::string& target, std::string_view bytes);

// The wall clock as a Unix time, rounded down to whole units: for the times
// in the IPC files and the action ids.
template <class Unit>
std::int64_t unixTimeNow() {
    return std::chrono::floor<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
}
inline std::int64_t unixNanosNow() { return unixTimeNow<std::chrono::nanoseconds>(); }
inline std::int64_t unixMillisNow() { return unixTimeNow<std::chrono::milliseconds>(); }
inline std::int64_t unixSecondsNow() { return unixTimeNow<std::chrono::seconds>(); }

}  // namespace ipc
