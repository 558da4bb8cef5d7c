#pragma once
// Headers that tell the browser which pages may embed a reply: the web UI
// only in frames of its own origin, the thumbnails only in its own pages.
#include "http/response_writer.hpp"

namespace endpoints {

// Sets Content-Security-Policy "frame-ancestors 'self'" and X-Frame-Options
// "SAMEORIGIN" on every reply of next, whatever its type: a page of another
// origin cannot frame the UI to have the user click in it.
http::Handler framedBySameOriginOnly(http::Handler next);

// Sets Cross-Origin-Resource-Policy "same-origin" on every reply of next, and
// Vary on the Sec-Fetch headers that the loopback guard decides by, so that
// no cache gives a reply to a request that would have been refused.
http::Handler embeddedBySameOriginOnly(http::Handler next);

}  // namespace endpoints
