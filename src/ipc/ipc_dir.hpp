#pragma once
// The IPC directory: where it is, the paths of its files, and atomic
// placement of a file in it.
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

// Writes target + ".tmp", then renames it over target, so a reader looking
// for target never sees it partly written. A failed write leaves the
// temporary file; a failed rename removes it and returns the rename's error.
text::Error placeAtomically(const std::string& target, std::string_view bytes);

}  // namespace ipc
