#pragma once
#include <string>

#include "http/response_writer.hpp"

namespace endpoints {

// /focus-lr: places the empty focus marker in ipcDir for the plugin, which
// brings the host application to the front. Sent as a beacon, so the log
// line is the only witness.
boost::asio::awaitable<void> handleFocusLr(http::ResponseWriter& w, const http::Request& r, const std::string& ipcDir);

}  // namespace endpoints
