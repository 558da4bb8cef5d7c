#include "endpoints/status.hpp"

#include <string>

#include "ipc/plugin_state.hpp"
#include "text/quote.hpp"

namespace endpoints {

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

boost::asio::awaitable<void> handleStatus(http::ResponseWriter& w, const http::Request&, const std::string& ipcDir) {
    // Three separate looks, in this order; the plugin may rewrite its file
    // in between, which the reply then shows as it found it.
    const ipc::AliveResult alive = ipc::pluginAlive(ipcDir);
    const bool closeRequested = ipc::closeRequested(ipcDir);
    const ipc::heartbeatExtras extras = ipc::readHeartbeatExtras(ipcDir);

    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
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
    (void)co_await w.write(body);  // the server closes a connection whose write failed
}

}  // namespace endpoints
