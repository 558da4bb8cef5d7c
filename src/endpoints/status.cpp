#include "endpoints/status.hpp"

#include <string>

#include "text/quote.hpp"

namespace endpoints {

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string statusBody(const ipc::PluginStatus& status) {
    const ipc::AliveResult& alive = status.alive;
    const bool closeRequested = status.closeRequested;
    const ipc::heartbeatExtras& extras = status.extras;
    std::string body;
    body.reserve(256);
    body += "{\"plugin_alive\":";
    body += boolText(alive.alive);
    body += ",\"heartbeat_age_ms\":" + std::to_string(alive.ageMs);
    body += ",\"stale_threshold_ms\":" + std::to_string(ipc::staleThresholdMs);
    body += ",\"close_requested\":";
    body += boolText(closeRequested);
    body += ",\"prefetch_state\":" + text::quoteForReply(extras.PrefetchState);
    body += ",\"color_scheme\":" + text::quoteForReply(extras.ColorScheme);
    body += ",\"show_metadata\":";
    body += boolText(extras.ShowMetadata);
    body += ",\"settings_generation\":" + std::to_string(extras.SettingsGeneration) + "}";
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
