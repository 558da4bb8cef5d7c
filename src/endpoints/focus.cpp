#include "endpoints/focus.hpp"

#include <string>

#include "ipc/ipc_dir.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

namespace endpoints {

boost::asio::awaitable<void> handleFocusLr(http::ResponseWriter& w, const http::Request&, const std::string& ipcDir) {
    const std::string marker = ipc::ipcPath(ipcDir, "focus-lr-requested");
    const std::string temporary = marker + ".tmp";
    if (text::Error error = platform::writeWholeFile(temporary, "", ipc::ipcFileMode)) {
        logging::logf("[helper] focus-lr marker write failed: %v", error);
        co_await http::plainTextError(w, 500, "{\"error\":\"marker write failed\"}");
        co_return;
    }
    if (text::Error error = platform::replacingRename(temporary, marker)) {
        platform::removePath(temporary);
        logging::logf("[helper] focus-lr marker rename failed: %v", error);
        co_await http::plainTextError(w, 500, "{\"error\":\"marker rename failed\"}");
        co_return;
    }
    logging::logf("[helper] focus-lr marker written (browser sendBeacon)");
    w.writeHeader(204);
}

}  // namespace endpoints
