#include "endpoints/status.hpp"

#include <string>

#include "text/ascii.hpp"
#include "text/quote.hpp"

namespace endpoints {

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string statusBody(const ipc::PluginStatus& status) {
    const ipc::AliveResult& alive = status.alive;
    const ipc::heartbeatExtras& extras = status.extras;
    std::string body;
    body.reserve(256 + extras.PrefetchState.size() + extras.ColorScheme.size());
    body += "{\"plugin_alive\":";
    body += boolText(alive.alive);
    body += ",\"heartbeat_age_ms\":";
    text::appendPadded(body, alive.ageMs, 0);
    body += ",\"stale_threshold_ms\":";
    text::appendPadded(body, ipc::staleThresholdMs, 0);
    body += ",\"close_requested\":";
    body += boolText(status.closeRequested);
    body += ",\"prefetch_state\":";
    text::appendQuotedForReply(body, extras.PrefetchState);
    body += ",\"color_scheme\":";
    text::appendQuotedForReply(body, extras.ColorScheme);
    body += ",\"show_metadata\":";
    body += boolText(extras.ShowMetadata);
    body += ",\"settings_generation\":";
    text::appendPadded(body, extras.SettingsGeneration, 0);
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
