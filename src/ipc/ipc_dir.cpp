#include "ipc/ipc_dir.hpp"

#include <utility>

#include "platform/platform.hpp"

namespace ipc {
namespace {

std::string& ipcDirStorage() {
    static std::string dir;
    return dir;
}

}  // namespace

std::string computeIpcDir() { return platform::joinPath(platform::tempDir(), "lr-marlowick"); }

void setIpcDir(std::string dir) { ipcDirStorage() = std::move(dir); }

const std::string& ipcDir() { return ipcDirStorage(); }

std::string ipcPath(std::string_view name) { return platform::joinPath(ipcDir(), name); }

text::Error placeAtomically(const std::string& target, std::string_view bytes) {
    const std::string temporary = target + ".tmp";
    if (text::Error err = platform::writeWholeFile(temporary, bytes, ipcFileMode)) return err;
    if (text::Error err = platform::replacingRename(temporary, target)) {
        platform::removePath(temporary);  // best effort; the rename's error is the one that matters
        return err;
    }
    return {};
}

}  // namespace ipc
