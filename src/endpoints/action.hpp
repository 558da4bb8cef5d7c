#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"
#include "ipc/action_handoff.hpp"
#include "ipc/plugin_report.hpp"

namespace endpoints {

// How one action went, whichever way it came (/action or the UI socket).
struct ActionOutcome {
    // 200, 400 (no type), 503 (too many actions waiting) or 504 (the
    // hand-off failed)
    int status = 200;
    std::string errorBody;  // for 400, 503 and 504: the JSON body of the reply
    std::string response;   // for 200: the plugin's bytes, unread
    // For 200: why the plugin's bytes are not one JSON value; none when they are.
    std::optional<ipc::JsonTextFault> fault;
    std::int64_t elapsedMs = 0;
    std::string type;  // the action's type, and its id in the IPC directory,
    std::string id;    // for a later log line (empty for 400 and 503)
    // Its owner had gone before the plugin took it: nobody to answer.
    bool withdrawn = false;
};

// Runs the action a /action query string names: the parameter rules, the
// bound on waiting actions, the hand-off through the poller, the log lines.
// Every action waits through the one poller given here. owner, if any, may
// withdraw it (see ipc::ActionOwner) and must outlive the call.
boost::asio::awaitable<ActionOutcome> runAction(ipc::ResponsePoller& poller, std::string_view rawQuery,
                                                ipc::ActionOwner* owner = nullptr);

// /action?type=...: hands the action to the plugin and answers with its
// response in a small envelope, or 504 when the hand-off failed.
http::Handler actionHandler(std::shared_ptr<ipc::ResponsePoller> poller);

}  // namespace endpoints
