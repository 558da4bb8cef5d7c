#pragma once
#include <string>

namespace endpoints {

// Which run of the helper a page is talking to: "<process id>-<Unix ms>",
// fixed on the first call (the route table's making). /events and the UI
// socket both send it, so a page that sees it change knows the helper
// restarted, not merely that its connection dropped.
const std::string& runId();

}  // namespace endpoints
