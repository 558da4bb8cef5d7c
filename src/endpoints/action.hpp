#pragma once
#include "http/response_writer.hpp"

namespace endpoints {

// /action?type=...: hands the action to the plugin and answers with its
// response in a small envelope, or 504 when the hand-off failed.
boost::asio::awaitable<void> handleAction(http::ResponseWriter& w, http::Request& r);

}  // namespace endpoints
