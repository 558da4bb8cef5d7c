#pragma once
// The UI socket's messages: what a client's message asks for, and the JSON
// text of every message the server sends. docs/webui.md has the table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "endpoints/action.hpp"
#include "endpoints/focus.hpp"
#include "ipc/plugin_status.hpp"

namespace endpoints {

struct SocketRequest {
    enum class Kind { action, focus, invalid };
    Kind kind = Kind::invalid;
    std::string id;     // the client's id; for invalid, the id when a valid one could be read
    std::string query;  // action: the /action query string
    std::string error;  // invalid: what was wrong
};

// Reads one text message: a JSON object with "type" ("action" or "focus"),
// "id" (1 to 64 printable ASCII characters) and, for an action, "query".
// Keys match as in the IPC files' records; other members are ignored.
SocketRequest parseSocketMessage(std::string_view message);

bool isSocketMessageId(std::string_view id);

std::string helloMessage(std::string_view run, std::int64_t keepaliveMs, std::size_t maxInFlight);
std::string statusMessage(const ipc::PluginStatus& status);
std::string keepaliveMessage();
// The answer to an action: for 200 the plugin's bytes as plugin_response
// when they are one JSON value, else as plugin_text when they are UTF-8,
// else as plugin_base64; for any other status the body /action would send.
std::string actionReply(std::string_view id, const ActionOutcome& outcome);
std::string focusReply(std::string_view id, const FocusOutcome& outcome);
// A reply with a status and JSON body of the socket's own (429).
std::string refusalReply(std::string_view id, int status, std::string_view jsonBody);
// An error message; without an id when id is empty.
std::string errorMessage(std::string_view id, std::string_view error);

}  // namespace endpoints
