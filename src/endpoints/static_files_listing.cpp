/*
 * Turns a directory's entries into an HTML page: sorted by name, one link each, with the href
 * path-escaped and the visible text HTML-escaped.
 */
#include "endpoints/static_files_listing.hpp"

#include <algorithm>

#include "http/url.hpp"

namespace endpoints {

namespace {

std::string relativeHref(const std::string& name) {
    std::string href = http::escapePath(name);
    // "a:b" would read as a URL scheme; "./a:b" stays a path.
    const auto colon = href.find(':');
    // With no slash at all, find gives npos, which is above any colon position, so a bare "a:b"
    // gets the prefix just as the directory "a:b/" does.
    if (colon != std::string::npos && href.find('/') > colon) href.insert(0, "./");
    return href;
}

}  // namespace

std::string directoryListingHtml(std::vector<platform::ReadableFile::Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& entry : entries) {
        const std::string name = entry.isDirectory ? entry.name + "/" : entry.name;
        html += "<a href=\"";
        html += relativeHref(name);
        html += "\">";
        html += http::htmlEscape(name);
        html += "</a>\n";
    }
    html += "</pre>\n";
    return html;
}

}  // namespace endpoints
