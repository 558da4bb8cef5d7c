#include "endpoints/action.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "endpoints/action_query.hpp"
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

}  // namespace

boost::asio::awaitable<ActionOutcome> runAction(ipc::ResponsePoller& poller, std::string_view rawQuery,
                                                ipc::ActionOwner* owner) {
    ActionOutcome out;
    const http::QueryPairs query = http::parseQuery(rawQuery);
    out.type = std::string(http::queryValue(query, "type"));
    if (out.type.empty()) {
        out.status = 400;
        out.errorBody = "{\"error\":\"missing type\"}";
        co_return out;
    }
    ipc::ActionSlot slot = poller.takeSlot();
    if (!slot) {
        const auto max = static_cast<std::int64_t>(poller.maxWaiting());
        logging::logf("[helper] action refused type=%s reason=too-many-waiting max=%d", out.type, max);
        out.status = 503;
        out.errorBody = "{\"error\":\"too many actions waiting for the plugin (at most " + std::to_string(max) + ")\"}";
        co_return out;
    }
    text::actionExtras extras = extrasFromQuery(query);
    logging::logf("[helper] action start type=%s extra=%v", out.type, extras);

    // One measurement serves the log line, the header and the body.
    const auto started = std::chrono::steady_clock::now();
    ipc::ForwardResult result =
        co_await ipc::forwardAction(poller, std::move(slot), out.type, std::move(extras), owner);
    out.elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    out.id = result.id;

    if (result.withdrawn) {
        logging::logf("[helper] action withdrawn type=%s id=%s elapsed_ms=%d (%s)", out.type, result.id, out.elapsedMs,
                      owner ? owner->why() : std::string());
        out.withdrawn = true;
        co_return out;
    }
    if (result.error) {
        logging::logf("[helper] action timeout type=%s id=%s elapsed_ms=%d err=%v", out.type, result.id,
                      out.elapsedMs, result.error);
        if (result.unanswered) {
            logging::logf("[helper] action timeout detail id=%s req=%s near=%s", result.id,
                          result.unanswered->requestLeft ? "left" : "taken",
                          nearMissList(result.unanswered->nearMisses));
        }
        out.status = 504;
        out.errorBody = "{\"error\":\"plugin did not respond\",\"id\":" + text::quoteForReply(result.id) +
                        ",\"elapsed_ms\":" + std::to_string(out.elapsedMs) + "}";
        co_return out;
    }
    logging::logf("[helper] action ok type=%s id=%s elapsed_ms=%d resp_bytes=%d", out.type, result.id, out.elapsedMs,
                  static_cast<std::int64_t>(result.response.size()));
    // Passed on all the same: the browser gets what the plugin wrote, and the
    // operator learns why the page may not understand it.
    out.fault = ipc::judgeJsonText(result.response);
    if (out.fault) {
        logging::logf("[helper] action answer not JSON type=%s id=%s reason=%s detail=%s", out.type, result.id,
                      out.fault->reason, out.fault->detail);
    }
    out.response = std::move(result.response);
    co_return out;
}

namespace {

boost::asio::awaitable<void> serveAction(http::ResponseWriter& w, const http::Request& r,
                                         ipc::ResponsePoller& poller) {
    const ActionOutcome out = co_await runAction(poller, r.rawQuery);
    if (out.status == 400) {
        co_await http::plainTextError(w, 400, out.errorBody);
        co_return;
    }
    w.header().set("Content-Type", "application/json");
    if (out.status == 503) w.header().set("Retry-After", "1");
    if (out.status != 200) {
        w.writeHeader(out.status);
        (void)co_await w.write(out.errorBody);  // the server closes a connection whose write failed
        co_return;
    }
    w.header().set("X-Roundtrip-Ms", std::to_string(out.elapsedMs));
    // The plugin's bytes go in verbatim: it promises one JSON value. Written
    // in three pieces, not joined, so a large answer is never copied.
    if ((co_await w.write("{\"plugin_response\":")).error) co_return;
    if ((co_await w.write(out.response)).error) co_return;
    (void)co_await w.write(",\"server_roundtrip_ms\":" + std::to_string(out.elapsedMs) + "}");  // the server closes a connection whose write failed
}

}  // namespace

http::Handler actionHandler(std::shared_ptr<ipc::ResponsePoller> poller) {
    return [poller](http::ResponseWriter& w, const http::Request& r) { return serveAction(w, r, *poller); };
}

}  // namespace endpoints
