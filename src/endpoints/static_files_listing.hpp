#pragma once
// The HTML listing of a directory without an index.html.
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace endpoints {

// Entries sorted by name in byte order, directories with a trailing "/",
// relative links so the listing works under any prefix.
std::string directoryListingHtml(std::vector<platform::ReadableFile::Entry> entries);

}  // namespace endpoints
