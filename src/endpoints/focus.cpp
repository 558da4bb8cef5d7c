#include "endpoints/focus.hpp"

#include <mutex>
#include <string>

#include "ipc/ipc_dir.hpp"
#include "log/log.hpp"

namespace endpoints {

namespace {
// Every placement writes the same temporary name: two at once would rename
// each other's file away. The placement is two short file calls.
std::mutex placementLock;
}  // namespace

FocusOutcome placeFocusMarker(const std::string& ipcDir, std::string_view via) {
    std::unique_lock lock(placementLock);
    const ipc::Placement placed = ipc::placeAtomically(ipc::ipcPath(ipcDir, "focus-lr-requested"), "");
    lock.unlock();
    if (placed.error && !placed.renameFailed) {
        logging::logf("[helper] focus-lr marker write failed: %v", placed.error);
        return {500, "{\"error\":\"marker write failed\"}"};
    }
    if (placed.error) {
        logging::logf("[helper] focus-lr marker rename failed: %v", placed.error);
        return {500, "{\"error\":\"marker rename failed\"}"};
    }
    logging::logf("[helper] focus-lr marker written (%s)", via);
    return {};
}

boost::asio::awaitable<void> handleFocusLr(http::ResponseWriter& w, const http::Request&, const std::string& ipcDir) {
    const FocusOutcome out = placeFocusMarker(ipcDir, "browser sendBeacon");
    if (out.status != 204) {
        co_await http::plainTextError(w, out.status, out.errorBody);
        co_return;
    }
    w.writeHeader(204);
}

}  // namespace endpoints
