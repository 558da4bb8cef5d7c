#include "endpoints/status.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "text/quote.hpp"

namespace endpoints {

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string statusBody(const ipc::PluginStatus& status) {
    const ipc::AliveResult& alive = status.alive;
    const ipc::heartbeatExtras& extras = status.extras;
    const auto appendNumber = [](std::string& out, std::int64_t value) {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    std::string body;
    body.reserve(256 + extras.PrefetchState.size() + extras.ColorScheme.size());
    body += "{\"plugin_alive\":";
    body += boolText(alive.alive);
    body += ",\"heartbeat_age_ms\":";
    appendNumber(body, alive.ageMs);
    body += ",\"stale_threshold_ms\":";
    appendNumber(body, ipc::staleThresholdMs);
    body += ",\"close_requested\":";
    body += boolText(status.closeRequested);
    body += ",\"prefetch_state\":";
    text::appendQuotedForReply(body, extras.PrefetchState);
    body += ",\"color_scheme\":";
    text::appendQuotedForReply(body, extras.ColorScheme);
    body += ",\"show_metadata\":";
    body += boolText(extras.ShowMetadata);
    body += ",\"settings_generation\":";
    appendNumber(body, extras.SettingsGeneration);
    body += '}';
    return body;
}

boost::asio::awaitable<void> handleStatus(http::ResponseWriter& w, const http::Request&, const ipc::PluginFiles& files) {
    // Three separate looks, in this order; the plugin may rewrite its file
    // in between, which the reply then shows as it found it.
    const ipc::PluginStatus status = ipc::readPluginStatus(files);
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    (void)co_await w.write(statusBody(status));  // the server closes a connection whose write failed
}

}  // namespace endpoints
