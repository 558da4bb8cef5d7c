#pragma once
#include <string>

#include "http/response_writer.hpp"
#include "ipc/plugin_status.hpp"

namespace endpoints {

// /status: the plugin's liveness, the close marker and the UI settings the
// plugin publishes in ipcDir, as one JSON object. Reads only; never fails.
// The /status body for one reading: one JSON object on one line.
std::string statusBody(const ipc::PluginStatus& status);

boost::asio::awaitable<void> handleStatus(http::ResponseWriter& w, const http::Request& r, const ipc::PluginFiles& files);

}  // namespace endpoints
