#pragma once
#include <memory>

#include "http/response_writer.hpp"
#include "ipc/action_handoff.hpp"

namespace endpoints {

// /action?type=...: hands the action to the plugin and answers with its
// response in a small envelope, or 504 when the hand-off failed. Every
// action waits through the one poller given here.
http::Handler actionHandler(std::shared_ptr<ipc::ResponsePoller> poller);

}  // namespace endpoints
