#pragma once
// The thumbnails route: prefix stripping and the access log around the
// static file handler.
#include <string>

#include "endpoints/thumbs_recorder.hpp"
#include "http/response_writer.hpp"

namespace endpoints {

// Passes a copy of the request with the prefix taken off its path (and raw
// path) to next; answers not found when the prefix was not sent as such
// (a percent-encoded prefix character).
http::Handler stripPrefix(std::string prefix, http::Handler next);

// Logs one line per request after next has answered it: the name the
// request's path ended up as, the status, the body bytes, the duration.
http::Handler loggingThumbHandler(http::Handler next);

}  // namespace endpoints
