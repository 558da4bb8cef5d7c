/*
 * Turns a client's text into a SocketRequest and builds the JSON sent back, keeping no state
 * between calls. The builders join strings by hand: ids, messages and plain text go through JSON
 * quoting, while text that is already JSON (a status body, an error body, a faultless plugin
 * response) is spliced in as it stands. The reply builders share replyHead, and a status other
 * than success ends in refusalReply.
 */
#include "endpoints/socket_messages.hpp"

#include <algorithm>
#include <array>

#include "endpoints/status.hpp"
#include "ipc/json.hpp"
#include "text/ascii.hpp"
#include "text/base64.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace endpoints {

namespace {

// Steps from one decoded character to the next and stops at the first bad sequence; empty input
// counts as UTF-8.
bool isUtf8(std::string_view s) {
    while (!s.empty()) {
        const text::DecodedChar c = text::decodeUtf8(s);
        if (!c.valid) return false;
        s.remove_prefix(c.length);
    }
    return true;
}

std::string quoted(std::string_view s) {
    std::string out;
    ipc::appendJsonString(out, s);
    return out;
}

// Leaves the object open: each caller adds its own members and the closing brace.
std::string replyHead(std::string_view id, int status) {
    return "{\"type\":\"reply\",\"id\":" + quoted(id) + ",\"status\":" + std::to_string(status);
}

// The kind is not set here because a new SocketRequest already starts as invalid.
SocketRequest invalid(std::string id, std::string error) {
    SocketRequest request;
    request.id = std::move(id);
    request.error = std::move(error);
    return request;
}

}  // namespace

bool isSocketMessageId(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

SocketRequest parseSocketMessage(std::string_view message) {
    if (const text::Error syntax = ipc::checkJsonSyntax(message)) return invalid("", "not JSON: " + syntax.message());
    const auto first = std::find_if_not(message.begin(), message.end(), text::isBlank);
    if (*first != '{')
        return invalid("", std::string("not a JSON object: the message is ") + ipc::jsonValueKind(*first));
    std::string type, id, query;
    const std::array<ipc::FieldBinding, 3> fields{{{"type", &type}, {"id", &id}, {"query", &query}}};
    const text::Error decoded = ipc::decodeJson(message, fields);
    // The id is judged before the decode error, so that an error about another member can still
    // carry the id the client sent.
    if (!isSocketMessageId(id)) {
        if (decoded) return invalid("", decoded.message());
        return invalid("", id.empty() ? "missing id" : "id must be 1 to 64 printable ASCII characters");
    }
    if (decoded) return invalid(id, decoded.message());
    if (type.empty()) return invalid(id, "missing type");
    SocketRequest request;
    request.id = std::move(id);
    if (type == "action") {
        request.kind = SocketRequest::Kind::action;
        request.query = std::move(query);
    } else if (type == "focus") {
        request.kind = SocketRequest::Kind::focus;
    } else {
        return invalid(request.id, "unknown type " + text::quoteForMessage(type) + ": action or focus");
    }
    return request;
}

std::string helloMessage(std::string_view run, std::int64_t keepaliveMs, std::size_t maxInFlight) {
    return "{\"type\":\"hello\",\"run\":" + quoted(run) + ",\"keepalive_ms\":" + std::to_string(keepaliveMs) +
           ",\"max_in_flight\":" + std::to_string(maxInFlight) + "}";
}

std::string statusMessage(const ipc::PluginStatus& status) {
    return "{\"type\":\"status\",\"status\":" + statusBody(status) + "}";
}

std::string keepaliveMessage() { return "{\"type\":\"keepalive\"}"; }

std::string actionReply(std::string_view id, const ActionOutcome& outcome) {
    if (outcome.status != 200) return refusalReply(id, outcome.status, outcome.errorBody);
    std::string out = replyHead(id, 200);
    out += ",\"server_roundtrip_ms\":" + std::to_string(outcome.elapsedMs);
    const std::string& bytes = outcome.response;
    if (!outcome.fault) {
        // The 24 covers what surrounds the bytes: 19 characters of key and punctuation plus the
        // closing brace.
        out.reserve(out.size() + bytes.size() + 24);
        out += ",\"plugin_response\":";
        // Spliced in without quoting, which holds only because an empty fault means the bytes are
        // one JSON value.
        out += bytes;
    } else if (isUtf8(bytes)) {
        out += ",\"plugin_text\":";
        ipc::appendJsonString(out, bytes);
    } else {
        out += ",\"plugin_base64\":\"" + text::base64Encode(bytes) + "\"";
    }
    out += '}';
    return out;
}

std::string focusReply(std::string_view id, const FocusOutcome& outcome) {
    if (outcome.status != 204) return refusalReply(id, outcome.status, outcome.errorBody);
    return replyHead(id, 204) + "}";
}

// jsonBody must be one complete JSON value, as it is not quoted: id "7", status 429 and body
// {"error":"x"} give {"type":"reply","id":"7","status":429,"body":{"error":"x"}}.
std::string refusalReply(std::string_view id, int status, std::string_view jsonBody) {
    return replyHead(id, status) + ",\"body\":" + std::string(jsonBody) + "}";
}

std::string errorMessage(std::string_view id, std::string_view error) {
    std::string out = "{\"type\":\"error\"";
    if (!id.empty()) out += ",\"id\":" + quoted(id);
    out += ",\"error\":" + quoted(error) + "}";
    return out;
}

}  // namespace endpoints
