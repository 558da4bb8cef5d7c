#pragma once
// Keeps other web sites out of a server that only the local browser should
// reach: a Host check against DNS rebinding on every request, and on each
// route that does more than hand out public files an allow-list of the
// requests its own web UI sends.
#include <cstddef>
#include <memory>
#include <string_view>

#include "http/response_writer.hpp"
#include "http/router.hpp"

namespace http {

enum class GuardVerdict { allow, refuseHost, refuseCrossSite };

// One request header as the guard reads it: the first value, and how many came.
struct SeenHeader {
    std::string_view value{};
    std::size_t count = 0;
};

struct GuardInput {
    SeenHeader host;  // the Host header, or the authority of an absolute-form target
    SeenHeader origin;
    SeenHeader referer;
    SeenHeader secFetchSite;
    SeenHeader secPurpose;  // a prefetch or prerender
    SeenHeader purpose;     // the older name of the same
    RouteEffect effect = RouteEffect::readsOnly;  // of the route the router chose
};

// True for localhost (also "localhost."), 127.0.0.1 and [::1], any ASCII
// case, each optionally followed by ":" and 1 to 5 digits.
bool isLoopbackHost(std::string_view host);
GuardVerdict guardVerdictFor(const GuardInput& input);

// Serves the router behind the guard: refused requests get a 403 and a log
// line, coalesced per reason and path (http/refusal_coalescer.hpp). The checks by route apply to the route the router chose, so no
// spelling of its path slips past; they run before the route's handler, so
// a refusal tells nothing about the files behind it.
Handler loopbackGuard(std::shared_ptr<const Router> router);

}  // namespace http
