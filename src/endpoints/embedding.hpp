#pragma once
// Headers that tell the browser which pages may embed a reply and what a
// reply may do: the web UI only in frames of its own origin, the thumbnails
// only in its own pages and never as active content.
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

// Sets a Content-Security-Policy of "sandbox" and X-Content-Type-Options
// "nosniff" on every reply of next: a document among the plugin's files (an
// SVG with a script, an index.html) opened as a page runs, if at all, in an
// origin of its own with no access to the helper, while an image still shows.
http::Handler inertDocuments(http::Handler next);

}  // namespace endpoints
