#pragma once
// Keeps other web sites out of a server that only the local browser should
// reach: a Host check against DNS rebinding on every request, a cross-site
// check on the paths that change something, and on the paths of private
// files a check that only lets other sites navigate to them.
#include <cstddef>
#include <string_view>

#include <memory>

#include "http/response_writer.hpp"
#include "http/router.hpp"

namespace http {

enum class GuardVerdict { allow, refuseHost, refuseCrossSite };

struct GuardInput {
    std::string_view host{};         // Host header, or the authority of an absolute-form target
    bool hostPresent = false;
    std::string_view origin{};       // first Origin header
    std::size_t originCount = 0;     // how many Origin headers came
    std::string_view secFetchSite{}; // first Sec-Fetch-Site header
    std::size_t secFetchSiteCount = 0;
    bool hasSideEffects = false;     // the request is routed to a state-changing handler
    bool privateFiles = false;       // the request is routed to the user's private files
    std::string_view secFetchMode{}; // first Sec-Fetch-Mode header
    std::size_t secFetchModeCount = 0;
    std::string_view secFetchDest{}; // first Sec-Fetch-Dest header
    std::size_t secFetchDestCount = 0;
};

// True for localhost (also "localhost."), 127.0.0.1 and [::1], any ASCII
// case, each optionally followed by ":" and 1 to 5 digits.
bool isLoopbackHost(std::string_view host);
GuardVerdict guardVerdictFor(const GuardInput& input);

// Serves the router behind the guard: refused requests get a 403 and a log
// line. The checks by route apply where the router's decision is a route
// registered as changing state or serving private files, so no spelling of
// its path slips past; they run before the route's handler, so a refusal
// tells nothing about the files behind it.
Handler loopbackGuard(std::shared_ptr<const Router> router);

}  // namespace http
