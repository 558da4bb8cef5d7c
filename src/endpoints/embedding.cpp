#include "endpoints/embedding.hpp"

#include <utility>

namespace endpoints {

http::Handler framedBySameOriginOnly(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        http::Headers& h = w.header();
        h.set("Content-Security-Policy", "frame-ancestors 'self'");
        // For browsers without frame-ancestors; where both come, the policy decides.
        h.set("X-Frame-Options", "SAMEORIGIN");
        return next(w, r);
    };
}

http::Handler embeddedBySameOriginOnly(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        http::Headers& h = w.header();
        h.set("Cross-Origin-Resource-Policy", "same-origin");
        h.set("Vary", "Sec-Fetch-Site, Sec-Fetch-Mode, Sec-Fetch-Dest");
        return next(w, r);
    };
}

}  // namespace endpoints
