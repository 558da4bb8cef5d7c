#pragma once
// The static file handler: serves the files and directory listings below a
// root directory, with redirects to canonical paths, conditional requests
// and byte ranges. Used for the web UI and for the thumbnails.
#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.hpp"
#include "platform/platform.hpp"

namespace endpoints {

// The root is used unchanged; a relative root is resolved at each open.
// The handler serves the request's path as rootedPath makes it.
http::Handler staticFileHandler(std::string root);

// The path with a leading "/" added when it has none: the name a request is
// served under, which the thumbnail log shows too.
std::string rootedPath(std::string_view path);

// ---- directory listings ----------------------------------------------------

// Entries sorted by name in byte order, directories with a trailing "/",
// relative links so the listing works under any prefix.
std::string directoryListingHtml(std::vector<platform::ReadableFile::Entry> entries);

}  // namespace endpoints
