#include "http/loopback_guard.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <string>

#include "http/refusal_coalescer.hpp"
#include "log/log.hpp"
#include "text/ascii.hpp"

namespace http {

namespace {

using text::equalsIgnoreCase;

bool isPort(std::string_view digits) {
    return !digits.empty() && digits.size() <= 5 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether url names the origin http://<host>: exactly (an Origin header), or
// followed by a path, query or fragment (a Referer).
bool ofOwnOrigin(std::string_view url, std::string_view host, bool pathAllowed) {
    constexpr std::string_view scheme = "http://";
    if (host.empty() || url.size() < scheme.size() || !equalsIgnoreCase(url.substr(0, scheme.size()), scheme))
        return false;
    url.remove_prefix(scheme.size());
    const std::size_t authorityEnd = pathAllowed ? std::min(url.find_first_of("/?#"), url.size()) : url.size();
    return equalsIgnoreCase(url.substr(0, authorityEnd), host);
}

// The sites whose pages a route answers, by Sec-Fetch-Site. "none" is the
// user's own doing (a typed address, a bookmark) but also what a browser
// sends for a prefetch it makes on another site's word, so it never acts.
bool siteAccepted(std::string_view site, RouteEffect effect) {
    if (site == "same-origin") return true;
    return site == "none" && effect != RouteEffect::changesState;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    std::string_view name = host;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return false;
        return name == "[::1]";
    }
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!isPort(host.substr(colon + 1))) return false;
        name = host.substr(0, colon);
    }
    return equalsIgnoreCase(name, "localhost") || equalsIgnoreCase(name, "localhost.") || name == "127.0.0.1";
}

GuardVerdict guardVerdictFor(const GuardInput& in) {
    if (in.host.count > 0 && !isLoopbackHost(in.host.value)) return GuardVerdict::refuseHost;
    if (in.effect == RouteEffect::readsOnly) return GuardVerdict::allow;
    // A browser sends each at most once; a second one is a forgery whose
    // first value might pass while the second names another site.
    if (in.origin.count > 1 || in.referer.count > 1 || in.secFetchSite.count > 1) return GuardVerdict::refuseCrossSite;
    // The UI never prefetches these routes; a browser may, for any site.
    if (in.secPurpose.count > 0 || in.purpose.count > 0) return GuardVerdict::refuseCrossSite;
    if (in.secFetchSite.count == 1)
        return siteAccepted(in.secFetchSite.value, in.effect) ? GuardVerdict::allow : GuardVerdict::refuseCrossSite;
    // No Fetch Metadata: an older browser, which names the page it acts for
    // in Origin or Referer, or no browser at all (curl, the plugin's tools).
    const std::string_view host = in.host.count > 0 ? in.host.value : std::string_view();
    if (in.origin.count == 1 && !ofOwnOrigin(in.origin.value, host, false)) return GuardVerdict::refuseCrossSite;
    if (in.referer.count == 1 && !ofOwnOrigin(in.referer.value, host, true)) return GuardVerdict::refuseCrossSite;
    return GuardVerdict::allow;
}

namespace {

// The headers the guard weighs, in one pass over the request's.
void readGuardHeaders(const Request& r, GuardInput& in) {
    r.headers.forEach([&](std::string_view name, std::string_view value) {
        SeenHeader* seen = nullptr;
        switch (name.size()) {
            case 4: seen = equalsIgnoreCase(name, "Host") ? &in.host : nullptr; break;
            case 6: seen = equalsIgnoreCase(name, "Origin") ? &in.origin : nullptr; break;
            case 7:
                seen = equalsIgnoreCase(name, "Referer") ? &in.referer : equalsIgnoreCase(name, "Purpose") ? &in.purpose : nullptr;
                break;
            case 11: seen = equalsIgnoreCase(name, "Sec-Purpose") ? &in.secPurpose : nullptr; break;
            case 14: seen = equalsIgnoreCase(name, "Sec-Fetch-Site") ? &in.secFetchSite : nullptr; break;
            default: break;
        }
        if (!seen) return;
        if (seen->count++ == 0) seen->value = value;
    });
}

// The refusal lines of one guard, coalesced; shared by the server's threads.
struct RefusalLog {
    std::mutex mutex;
    RefusalCoalescer coalescer;

    template <class Step>
    RefusalCoalescer::Outcome step(Step&& s) {
        const std::lock_guard<std::mutex> lock(mutex);
        return s(coalescer);
    }
};

void writeRefusalLine(const RefusalCoalescer::Line& line) {
    if (line.count <= 1)
        logging::logf("[helper] request refused reason=%s method=%s path=%s", line.reason, line.method, line.path);
    else if (!line.anyPath)
        logging::logf("[helper] request refused reason=%s method=%s path=%s repeated=%d", line.reason, line.method,
                      line.path, line.count);
    else
        logging::logf("[helper] request refused reason=%s method=%s path=%s repeated_any_path=%d", line.reason,
                      line.method, line.path, line.count);
}

// Writes a held line when its second is over, even if no refusal follows.
asio::awaitable<void> remindLater(std::shared_ptr<RefusalLog> log, RefusalCoalescer::Key key,
                                  RefusalCoalescer::Clock::time_point at) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_at(at);
        const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const RefusalCoalescer::Outcome due =
            log->step([&](RefusalCoalescer& c) { return c.due(key, RefusalCoalescer::Clock::now()); });
        if (due.line) writeRefusalLine(*due.line);
        if (!due.remindAt) co_return;
        at = *due.remindAt;
    }
}

asio::awaitable<void> refuse(ResponseWriter& w, const Request& r, GuardVerdict verdict, std::shared_ptr<RefusalLog> log) {
    const bool hostRefused = verdict == GuardVerdict::refuseHost;
    const RefusalCoalescer::Outcome outcome = log->step([&](RefusalCoalescer& c) {
        return c.refused(hostRefused ? "host" : "cross-site", r.method, r.path, RefusalCoalescer::Clock::now());
    });
    if (outcome.line) writeRefusalLine(*outcome.line);
    if (outcome.remindAt)
        asio::co_spawn(co_await asio::this_coro::executor, remindLater(log, outcome.key, *outcome.remindAt),
                       asio::detached);
    // Nothing a refusal says may run, whichever route it stands for.
    w.header().set("Content-Security-Policy", "sandbox; default-src 'none'");
    co_await plainTextError(w, 403, hostRefused ? "forbidden: host not allowed" : "forbidden: cross-site request");
}

}  // namespace

Handler loopbackGuard(std::shared_ptr<const Router> router) {
    // Not a coroutine: an allowed request runs as the route's own awaitable.
    auto refusals = std::make_shared<RefusalLog>();
    return [router = std::move(router), refusals](ResponseWriter& w, const Request& r) -> asio::awaitable<void> {
        GuardInput in;
        readGuardHeaders(r, in);
        // An absolute-form target names its host itself; it is checked like a Host header.
        if (const auto scheme = r.target.find("://"); scheme != std::string::npos && !r.target.starts_with("/")) {
            const std::string_view rest = std::string_view(r.target).substr(scheme + 3);
            if (in.host.count == 0 || isLoopbackHost(in.host.value)) in.host.value = rest.substr(0, rest.find_first_of("/?"));
            in.host.count = std::max<std::size_t>(in.host.count, 1);
        }
        const RouteDecision decision = router->decide(r);
        if (decision.kind == RouteDecision::Kind::handler) in.effect = decision.effect;

        const GuardVerdict verdict = guardVerdictFor(in);
        if (verdict == GuardVerdict::allow) return router->serve(w, r, decision);
        return refuse(w, r, verdict, refusals);
    };
}

}  // namespace http
