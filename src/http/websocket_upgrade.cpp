/*
 * Tests a request's method, upgrade headers, HTTP version, protocol version and key in that order,
 * and the first test that fails picks the refusal. Upgrade and Connection are read as token lists,
 * the version and the key as single trimmed values. No state is kept between calls.
 */
#include "http/websocket_upgrade.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace http {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Sixteen bytes in base64: 22 characters and "==", the last character
// carrying no bits beyond the sixteenth byte.
bool isWebSocketKey(std::string_view key) {
    if (key.size() != 24 || !key.ends_with("==")) return false;
    if (!std::all_of(key.begin(), key.begin() + 22, isBase64Char)) return false;
    // 21 characters carry 126 of the 128 bits, so the 22nd holds two bits and then four zeros: 0,
    // 16, 32 or 48, written A, Q, g or w.
    return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

bool anyValueHas(const Request& r, std::string_view name, std::string_view token) {
    const auto values = r.headers.values(name);
    return std::any_of(values.begin(), values.end(), [&](std::string_view v) { return headerListHas(v, token); });
}

}  // namespace

bool headerListHas(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (text::equalsIgnoreCase(trimmed(list.substr(0, comma)), token)) return true;
        // Must come before the removal: npos + 1 wraps to 0, so the list would never shrink and
        // the loop never end.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<HandshakeRefusal> checkWebSocketHandshake(const Request& r) {
    if (r.method != "GET") return HandshakeRefusal{405, "405 method not allowed", "Allow", "GET"};
    if (!anyValueHas(r, "Upgrade", "websocket") || !anyValueHas(r, "Connection", "upgrade"))
        return HandshakeRefusal{426, "426 upgrade required", "Upgrade", "websocket"};
    if (r.version != 11) return HandshakeRefusal{400, "400 bad request: a WebSocket opens over HTTP/1.1", "", ""};
    const auto versions = r.headers.values("Sec-WebSocket-Version");
    // The count is tested first, so front() is never called on an empty list.
    if (versions.size() != 1 || trimmed(versions.front()) != "13")
        return HandshakeRefusal{426, "426 upgrade required: WebSocket version 13 only", "Sec-WebSocket-Version", "13"};
    const auto keys = r.headers.values("Sec-WebSocket-Key");
    if (keys.size() != 1 || !isWebSocketKey(trimmed(keys.front())))
        return HandshakeRefusal{400, "400 bad request: Sec-WebSocket-Key must be 16 bytes in base64", "", ""};
    return std::nullopt;
}

}  // namespace http
