#pragma once
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace endpoints {

// How placing the focus marker went: 204, or 500 with the JSON body of the reply.
struct FocusOutcome {
    int status = 204;
    std::string errorBody;
};

// Places the empty focus marker in ipcDir for the plugin, which brings the
// host application to the front, and logs it; via says how the browser asked.
FocusOutcome placeFocusMarker(const std::string& ipcDir, std::string_view via);

// /focus-lr: the focus marker, asked for by a beacon, so the log line is the
// only witness.
boost::asio::awaitable<void> handleFocusLr(http::ResponseWriter& w, const http::Request& r, const std::string& ipcDir);

}  // namespace endpoints
