#include "endpoints/embedding.hpp"

#include <utility>

namespace endpoints {

namespace {

// Scripts, frames, forms and fetches are off; an image opened as a page
// still shows (the browser's own image page loads it from the same place).
constexpr const char* inertPolicy =
    "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'";

}  // namespace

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
        h.set("Vary", "Sec-Fetch-Site, Sec-Purpose");
        return next(w, r);
    };
}

http::Handler inertDocuments(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        http::Headers& h = w.header();
        h.set("Content-Security-Policy", inertPolicy);
        h.set("X-Content-Type-Options", "nosniff");
        return next(w, r);
    };
}

}  // namespace endpoints
