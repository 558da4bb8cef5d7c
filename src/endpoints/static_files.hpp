#pragma once
// The static file handler: serves the files and directory listings below a
// root directory, with redirects to canonical paths, conditional requests
// and byte ranges. Used for the web UI and for the thumbnails.
#include <string>
#include <vector>

#include "http/response_writer.hpp"
#include "platform/platform.hpp"

namespace endpoints {

// The root is used unchanged; a relative root is resolved at each open.
// The handler prefixes a path without a leading "/" with one and stores it
// back into the request, which the thumbnail log shows.
http::Handler staticFileHandler(std::string root);

// ---- directory listings ----------------------------------------------------

// Entries sorted by name in byte order, directories with a trailing "/",
// relative links so the listing works under any prefix.
std::string directoryListingHtml(std::vector<platform::ReadableFile::Entry> entries);

}  // namespace endpoints
