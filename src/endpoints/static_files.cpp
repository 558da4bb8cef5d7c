/*
 * Answers requests for files and directories below a root. serveFile first settles the path,
 * redirecting to the canonical form, then passes an open file to serveContent, or a directory to
 * its index.html and, failing that, to serveListing. serveContent decides in a fixed order:
 * preconditions, content type, ranges, headers, body. Status and headers must be complete before
 * writeHeader, because a failure after that can no longer become an error response.
 */
#include "endpoints/static_files.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "endpoints/byte_ranges.hpp"
#include "endpoints/media_types.hpp"
#include "endpoints/static_files_open.hpp"
#include "endpoints/static_files_preconditions.hpp"
#include "http/date.hpp"
#include "http/response_framer.hpp"
#include "http/sniff.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "text/path.hpp"

namespace endpoints {

namespace asio = boost::asio;

namespace {

// ---- directory listings

std::string relativeHref(const std::string& name) {
    std::string href = http::escapePath(name);
    // "a:b" would read as a URL scheme; "./a:b" stays a path.
    const auto colon = href.find(':');
    // With no slash at all, find gives npos, which is greater than any colon position, so a plain
    // file name is covered too; a slash before the colon already rules out a scheme.
    if (colon != std::string::npos && href.find('/') > colon) href.insert(0, "./");
    return href;
}

// ---- the handler

// Relative targets keep working below a stripped prefix.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
    // The query is carried over by hand, since a relative Location would otherwise drop it: "./"
    // with query "a=1" becomes "./?a=1".
    if (!r.rawQuery.empty()) {
        target += '?';
        target += r.rawQuery;
    }
    w.header().set("Location", target);
    w.writeHeader(301);
}

// A 304 has no body, so headers describing one are removed, whichever caller set them;
// Last-Modified stays.
void notModified(http::ResponseWriter& w) {
    http::Headers& h = w.header();
    h.erase("Content-Type");
    h.erase("Content-Length");
    h.erase("Content-Encoding");
    w.writeHeader(304);
}

void setLastModified(http::ResponseWriter& w, const platform::FileInfo& info) {
    if (!isZeroModTime(info)) w.header().set("Last-Modified", http::formatHttpDate(info.modSeconds));
}

asio::awaitable<void> serveListing(http::ResponseWriter& w, const http::Request& r, OpenedFile& dir) {
    // Checked before the directory is read, so an unchanged listing costs no enumeration.
    if (notModifiedSince(r, dir.info)) {
        notModified(w);
        co_return;
    }
    setLastModified(w, dir.info);
    auto entries = dir.file->listDirectory();
    if (entries.error) {
        logging::serverLine("http: error reading directory: " + entries.error.message());
        co_await http::plainTextError(w, 500, "Error reading directory");
        co_return;
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    (void)co_await w.write(directoryListingHtml(std::move(entries.value)));  // the server closes a connection whose write failed
}

// The type by extension, else sniffed from the first bytes.
std::string contentTypeFor(std::string_view name, platform::ReadableFile& file) {
    const std::string_view type = mediaTypeByExtension(extensionOf(name));
    if (!type.empty()) return std::string(type);
    char first[http::sniffLength];
    const auto got = http::readFully(file, 0, first, sizeof first);
    // Only the bytes actually read are sniffed, so a file shorter than the buffer never exposes
    // its uninitialised rest.
    return http::sniffContentType(std::string_view(first, got.value));
}

// Runs after the status and Content-Length have gone out, so a failed write can only stop the
// sending. The pieces written here must add up to what multipartLength announced for the same
// ranges, boundary, type and size.
asio::awaitable<void> serveMultipart(http::ResponseWriter& w, platform::ReadableFile& file,
                                     const std::vector<ByteRange>& ranges, const std::string& boundary,
                                     const std::string& type, std::int64_t size) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const http::WriteResult head = co_await w.write(multipartPartHead(boundary, i == 0, ranges[i], type, size));
        if (head.error) co_return;
        if ((co_await w.writeFile(file, ranges[i].start, ranges[i].length)).error) co_return;
    }
    (void)co_await w.write(multipartTail(boundary));  // the server closes a connection whose write failed
}

asio::awaitable<void> serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                                   OpenedFile& opened) {
    platform::ReadableFile& file = *opened.file;
    const platform::FileInfo& info = opened.info;
    // Set ahead of the preconditions so that a 304 carries the date as well.
    setLastModified(w, info);

    const PreconditionDecision decision = checkPreconditions(r, info);
    if (decision.outcome == PreconditionOutcome::preconditionFailed) {
        w.writeHeader(412);
        co_return;
    }
    if (decision.outcome == PreconditionOutcome::notModified) {
        notModified(w);
        co_return;
    }

    const std::int64_t size = info.size;
    // Kept in a variable because a multipart answer replaces the Content-Type header while each
    // part head still needs the file's own type.
    const std::string type = contentTypeFor(name, file);
    http::Headers& h = w.header();
    h.set("Content-Type", type);

    RangePlan plan;
    // When the preconditions rule the range out, the Range header is not even parsed.
    if (decision.honourRange) plan = planByteRanges(r.headers.get("Range"), size);
    int status = 200;
    std::int64_t sendOffset = 0;
    std::int64_t sendSize = size;
    std::string boundary;
    switch (plan.outcome) {
    case RangeOutcome::invalid:
        co_await http::plainTextError(w, 416, "invalid range");
        co_return;
    case RangeOutcome::unsatisfiable:
        h.set("Content-Range", "bytes */" + std::to_string(size));
        co_await http::plainTextError(w, 416, "invalid range: failed to overlap");
        co_return;
    case RangeOutcome::full:
        break;
    case RangeOutcome::partial:
        status = 206;
        if (plan.ranges.size() == 1) {
            // For a 1000-byte file and "bytes=0-99", sendOffset is 0 and sendSize is 100, so
            // Content-Length is 100 while Content-Range still names the full 1000.
            const ByteRange& range = plan.ranges.front();
            sendOffset = range.start;
            sendSize = range.length;
            h.set("Content-Range", contentRangeValue(range, size));
        } else {
            auto made = makeMultipartBoundary();
            if (made.error) {
                co_await http::plainTextError(w, 500, made.error.message());
                co_return;
            }
            boundary = std::move(made.value);
            sendSize = multipartLength(plan.ranges, boundary, type, size);
            h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        }
        break;
    }

    h.set("Accept-Ranges", "bytes");
    h.set("Content-Length", std::to_string(sendSize));
    w.writeHeader(status);
    // HEAD gets the same status and headers as GET, Content-Length included, and stops before the
    // body.
    if (r.method == "HEAD") co_return;
    // The boundary is filled only for several ranges, so an empty one means a single stretch: the
    // whole file or one range.
    if (boundary.empty()) {
        (void)co_await w.writeFile(file, sendOffset, sendSize);  // the server closes a connection whose write failed
    } else {
        co_await serveMultipart(w, file, plan.ranges, boundary, type, size);
    }
}

// root is taken by value so that the coroutine's frame owns it across suspensions; w and r are
// references and must outlive the coroutine.
asio::awaitable<void> serveFile(std::string root, http::ResponseWriter& w, const http::Request& r) {
    // Two forms are kept: path still shows the trailing slash that decides the redirects below,
    // while name is the cleaned form used to open the file.
    const std::string path = rootedPath(r.path);
    const std::string name = text::cleanRootedSlashPath(path);

    // index.html is only ever served under its directory's path.
    if (path.ends_with("/index.html")) {
        // Relative to "/docs/index.html", "./" resolves to "/docs/". This comes before any file is
        // opened, so it applies whether or not the index exists.
        localRedirect(w, r, "./");
        co_return;
    }

    OpenedFile opened = openBelowRoot(root, name);
    if (!opened.file) {
        co_await http::plainTextError(w, opened.status, opened.message);
        co_return;
    }

    // Redirect to the canonical path: "/" after a directory, none after a file.
    const bool endsInSlash = path.back() == '/';
    const std::string_view last = lastElement(path);
    if (opened.info.isDirectory && !endsInSlash) {
        // A browser resolves this against the parent: for "/docs" the target "docs/" leads to
        // "/docs/". Without the slash, relative links in the page would resolve one level too
        // high.
        localRedirect(w, r, http::escapePath(last) + "/");
        co_return;
    }
    if (!opened.info.isDirectory && endsInSlash) {
        // Such a path ends in no file name, so there is nothing to redirect to.
        if (last.empty() || last == ".") {
            co_await http::plainTextError(w, 500, "http: attempting to traverse a non-directory");
            co_return;
        }
        // For "/a.txt/" the target "../a.txt" leads back to "/a.txt".
        localRedirect(w, r, "../" + http::escapePath(last));
        co_return;
    }

    if (!opened.info.isDirectory) {
        co_await serveContent(w, r, name, opened);
        co_return;
    }
    // The root's own slash is dropped first, giving "/index.html" rather than "//index.html";
    // "/docs" gives "/docs/index.html".
    const std::string indexName = (name == "/" ? std::string() : name) + "/index.html";
    OpenedFile index = openBelowRoot(root, indexName);
    // An index that cannot be opened, or is itself a directory, is not an error: the listing is
    // served from the directory opened earlier.
    if (index.file && !index.info.isDirectory) {
        co_await serveContent(w, r, indexName, index);
        co_return;
    }
    co_await serveListing(w, r, opened);
}

}  // namespace

// The result is never empty ("" becomes "/", "a" becomes "/a"), which serveFile relies on when it
// looks at the last character.
std::string rootedPath(std::string_view path) {
    if (path.starts_with('/')) return std::string(path);
    std::string rooted(1, '/');
    rooted += path;
    return rooted;
}

http::Handler staticFileHandler(std::string root) {
    // The handler keeps its own root and hands each request a copy.
    return [root = std::move(root)](http::ResponseWriter& w, const http::Request& r) { return serveFile(root, w, r); };
}

std::string directoryListingHtml(std::vector<platform::ReadableFile::Entry> entries) {
    // Sorts by the bare name, before directories get their slash, so the order does not depend on
    // how the system enumerates.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& entry : entries) {
        const std::string name = entry.isDirectory ? entry.name + "/" : entry.name;
        html += "<a href=\"";
        // The same name is encoded twice for two places: as a URL path in the link and as HTML in
        // the visible text.
        html += relativeHref(name);
        html += "\">";
        html += http::htmlEscape(name);
        html += "</a>\n";
    }
    html += "</pre>\n";
    return html;
}

}  // namespace endpoints
