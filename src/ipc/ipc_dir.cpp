/*
 * Builds paths in the IPC directory and places files there by a write and then a rename, with the
 * result telling which of the two failed.
 */
#include "ipc/ipc_dir.hpp"

#include "platform/platform.hpp"

namespace ipc {

std::string computeIpcDir() { return platform::joinPath(platform::tempDir(), "lr-marlowick"); }

std::string ipcPath(std::string_view dir, std::string_view name) { return platform::joinPath(dir, name); }

Placement placeAtomically(const std::string& target, std::string_view bytes) {
    // In target's own directory, so the rename never has to cross file systems.
    const std::string temporary = target + ".tmp";
    if (text::Error err = platform::writeWholeFile(temporary, bytes, ipcFileMode)) return {std::move(err), false};
    if (text::Error err = platform::replacingRename(temporary, target)) {
        platform::removePath(temporary);  // best effort; the rename's error is the one that matters
        return {std::move(err), true};
    }
    return {};
}

}  // namespace ipc
