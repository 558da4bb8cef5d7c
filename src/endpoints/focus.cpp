#include "endpoints/focus.hpp"

#include <string>

#include "ipc/ipc_dir.hpp"
#include "log/log.hpp"

namespace endpoints {

boost::asio::awaitable<void> handleFocusLr(http::ResponseWriter& w, const http::Request&, const std::string& ipcDir) {
    const ipc::Placement placed = ipc::placeAtomically(ipc::ipcPath(ipcDir, "focus-lr-requested"), "");
    if (placed.error && !placed.renameFailed) {
        logging::logf("[helper] focus-lr marker write failed: %v", placed.error);
        co_await http::plainTextError(w, 500, "{\"error\":\"marker write failed\"}");
        co_return;
    }
    if (placed.error) {
        logging::logf("[helper] focus-lr marker rename failed: %v", placed.error);
        co_await http::plainTextError(w, 500, "{\"error\":\"marker rename failed\"}");
        co_return;
    }
    logging::logf("[helper] focus-lr marker written (browser sendBeacon)");
    w.writeHeader(204);
}

}  // namespace endpoints
