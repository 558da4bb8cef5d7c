#pragma once
#include "http/response_writer.hpp"
#include "ipc/action_handoff.hpp"

namespace endpoints {

// /action?type=...: hands the action to the plugin and answers with its
// response in a small envelope, or 504 when the hand-off failed.
http::Handler actionHandler(ipc::HandoffTiming timing);

}  // namespace endpoints
