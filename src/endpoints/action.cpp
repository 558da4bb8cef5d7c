#include "endpoints/action.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "endpoints/action_query.hpp"
#include "ipc/action_handoff.hpp"
#include "ipc/plugin_report.hpp"
#include "log/log.hpp"
#include "text/quote.hpp"

namespace endpoints {

namespace {

// Each name quoted, as a name may hold a space or a comma; "none" when empty.
std::string nearMissList(const std::vector<std::string>& names) {
    if (names.empty()) return "none";
    std::string list;
    for (const std::string& name : names) {
        if (!list.empty()) list += ',';
        list += text::quoteForMessage(name);
    }
    return list;
}

boost::asio::awaitable<void> serveAction(http::ResponseWriter& w, const http::Request& r,
                                         ipc::ResponsePoller& poller) {
    const http::QueryPairs query = http::parseQuery(r.rawQuery);
    const std::string actionType(http::queryValue(query, "type"));
    if (actionType.empty()) {
        co_await http::plainTextError(w, 400, "{\"error\":\"missing type\"}");
        co_return;
    }
    text::actionExtras extras = extrasFromQuery(query);
    logging::logf("[helper] action start type=%s extra=%v", actionType, extras);

    // One measurement serves the log line, the header and the body.
    const auto started = std::chrono::steady_clock::now();
    const ipc::ForwardResult result = co_await ipc::forwardAction(poller, actionType, std::move(extras));
    const std::int64_t elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    w.header().set("Content-Type", "application/json");
    if (result.error) {
        if (result.unanswered) {
            logging::logf("[helper] action timeout type=%s id=%s elapsed_ms=%d req=%s near=%s err=%v", actionType,
                          result.id, elapsedMs, result.unanswered->requestLeft ? "left" : "taken",
                          nearMissList(result.unanswered->nearMisses), result.error);
        } else {
            logging::logf("[helper] action timeout type=%s id=%s elapsed_ms=%d err=%v", actionType, result.id,
                          elapsedMs, result.error);
        }
        w.writeHeader(504);
        // The server closes a connection whose write failed.
        (void)co_await w.write("{\"error\":\"plugin did not respond\",\"id\":" + text::quoteForReply(result.id) +
                               ",\"elapsed_ms\":" + std::to_string(elapsedMs) + "}");
        co_return;
    }
    logging::logf("[helper] action ok type=%s id=%s elapsed_ms=%d resp_bytes=%d", actionType, result.id, elapsedMs,
                  static_cast<std::int64_t>(result.response.size()));
    // Passed on all the same: the browser gets what the plugin wrote, and the
    // operator learns why the page may not understand it.
    if (const std::optional<ipc::JsonTextFault> fault = ipc::judgeJsonText(result.response)) {
        logging::logf("[helper] action answer not JSON type=%s id=%s reason=%s detail=%s", actionType, result.id,
                      fault->reason, fault->detail);
    }
    w.header().set("X-Roundtrip-Ms", std::to_string(elapsedMs));
    // The plugin's bytes go in verbatim: it promises one JSON value. Written
    // in three pieces, not joined, so a large answer is never copied.
    if ((co_await w.write("{\"plugin_response\":")).error) co_return;
    if ((co_await w.write(result.response)).error) co_return;
    (void)co_await w.write(",\"server_roundtrip_ms\":" + std::to_string(elapsedMs) + "}");  // the server closes a connection whose write failed
}

}  // namespace

http::Handler actionHandler(std::shared_ptr<ipc::ResponsePoller> poller) {
    return [poller](http::ResponseWriter& w, const http::Request& r) { return serveAction(w, r, *poller); };
}

}  // namespace endpoints
