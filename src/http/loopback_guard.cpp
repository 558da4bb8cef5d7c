#include "http/loopback_guard.hpp"

#include <algorithm>
#include <string>

#include "log/log.hpp"
#include "text/ascii.hpp"

namespace http {

namespace {

using text::equalsIgnoreCase;

bool isPort(std::string_view digits) {
    return !digits.empty() && digits.size() <= 5 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A browser states where a request comes from in Sec-Fetch-Site; one
// without it (an older browser, a script, the plugin's tools) is no page of
// another site that could embed the file.
GuardVerdict privateFilesVerdict(const GuardInput& in) {
    if (in.secFetchSiteCount == 0) return GuardVerdict::allow;
    if (in.secFetchSiteCount > 1) return GuardVerdict::refuseCrossSite;
    if (in.secFetchSite == "same-origin" || in.secFetchSite == "none") return GuardVerdict::allow;
    // A top-level page of its own is one that the other site cannot read or
    // measure; an <img>, a frame, a fetch or a script tag it could.
    const bool topLevelNavigation = in.secFetchModeCount == 1 && in.secFetchDestCount == 1 &&
                                    in.secFetchMode == "navigate" && in.secFetchDest == "document";
    return topLevelNavigation ? GuardVerdict::allow : GuardVerdict::refuseCrossSite;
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
    if (in.hostPresent && !isLoopbackHost(in.host)) return GuardVerdict::refuseHost;
    if (in.privateFiles && !in.hasSideEffects) return privateFilesVerdict(in);
    if (!in.hasSideEffects) return GuardVerdict::allow;
    // A browser sends each at most once; a second one is a forgery whose
    // first value might pass while the second names another site.
    if (in.originCount > 1 || in.secFetchSiteCount > 1) return GuardVerdict::refuseCrossSite;
    if (in.secFetchSiteCount == 1) {
        return (in.secFetchSite == "same-origin" || in.secFetchSite == "none") ? GuardVerdict::allow
                                                                             : GuardVerdict::refuseCrossSite;
    }
    if (in.originCount == 0) return GuardVerdict::allow;
    const std::string_view scheme = "http://";
    if (in.hostPresent && in.origin.size() > scheme.size() && equalsIgnoreCase(in.origin.substr(0, scheme.size()), scheme) &&
        equalsIgnoreCase(in.origin.substr(scheme.size()), in.host))
        return GuardVerdict::allow;
    return GuardVerdict::refuseCrossSite;
}

Handler loopbackGuard(std::shared_ptr<const Router> router) {
    return [router = std::move(router)](ResponseWriter& w, const Request& r) -> asio::awaitable<void> {
        GuardInput in;
        // An absolute-form target names its host itself; it is checked like a Host header.
        if (const auto scheme = r.target.find("://"); scheme != std::string::npos && !r.target.starts_with("/")) {
            const std::string_view rest = std::string_view(r.target).substr(scheme + 3);
            in.host = rest.substr(0, rest.find_first_of("/?"));
            in.hostPresent = true;
            if (r.headers.has("Host") && !isLoopbackHost(r.headers.get("Host"))) in.host = r.headers.get("Host");
        } else {
            in.hostPresent = r.headers.has("Host");
            in.host = r.headers.get("Host");
        }
        in.originCount = r.headers.values("Origin").size();
        in.origin = r.headers.get("Origin");
        in.secFetchSiteCount = r.headers.values("Sec-Fetch-Site").size();
        in.secFetchSite = r.headers.get("Sec-Fetch-Site");
        in.secFetchModeCount = r.headers.values("Sec-Fetch-Mode").size();
        in.secFetchMode = r.headers.get("Sec-Fetch-Mode");
        in.secFetchDestCount = r.headers.values("Sec-Fetch-Dest").size();
        in.secFetchDest = r.headers.get("Sec-Fetch-Dest");
        const RouteDecision decision = router->decide(r);
        const bool routed = decision.kind == RouteDecision::Kind::handler;
        in.hasSideEffects = routed && decision.effect == RouteEffect::changesState;
        in.privateFiles = routed && decision.effect == RouteEffect::servesPrivateFiles;

        const GuardVerdict verdict = guardVerdictFor(in);
        if (verdict == GuardVerdict::allow) {
            co_await router->serve(w, r, decision);
            co_return;
        }
        const bool hostRefused = verdict == GuardVerdict::refuseHost;
        logging::logf("[helper] request refused reason=%s method=%s path=%s", hostRefused ? "host" : "cross-site",
                      r.method, r.path);
        co_await plainTextError(w, 403, hostRefused ? "forbidden: host not allowed" : "forbidden: cross-site request");
    };
}

}  // namespace http
