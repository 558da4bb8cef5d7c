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

// ---- sending a file's bytes

// The first chunk of a file, read before the reply starts (its first bytes
// decide the type of a file without a known extension). Where the file is
// copied through the program it is sent first, so the file is read once and
// never rewound; the buffer serves the later chunks too.
struct FirstChunk {
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    std::size_t size = 0;  // bytes read; fewer than asked only at the end of the file
    std::string_view bytes() const { return {buffer.get(), size}; }
};

// Reads up to size bytes, fewer only at the end of the file or on an error.
std::size_t readUpTo(platform::ReadableFile& file, char* data, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
        const auto r = file.read(data + total, size - total);
        if (r.error || r.value == 0) break;
        total += r.value;
    }
    return total;
}

// Reads up to min(length, limit) bytes from the current position.
FirstChunk readFirstChunk(platform::ReadableFile& file, std::int64_t length, std::size_t limit = http::bodyPieceSize) {
    FirstChunk chunk;
    chunk.capacity = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, static_cast<std::int64_t>(limit)));
    // Not zero-filled: every byte sent has been read into it first.
    chunk.buffer = std::make_unique_for_overwrite<char[]>(chunk.capacity);
    chunk.size = readUpTo(file, chunk.buffer.get(), chunk.capacity);
    return chunk;
}

// Sends length bytes from the file's current position through the program.
// Returns false when it stopped early: the file ended or failed to read, or
// the writer failed. Never sends more than length, whatever the file holds
// by now.
asio::awaitable<bool> copyFileBytes(http::ResponseWriter& w, platform::ReadableFile& file, std::int64_t length) {
    FirstChunk chunk = readFirstChunk(file, length);
    for (;;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, chunk.capacity));
        const std::size_t got = std::min(chunk.size, want);
        if (got > 0) {
            const http::WriteResult written = co_await w.write(std::string_view(chunk.buffer.get(), got));
            if (written.error) co_return false;
            length -= static_cast<std::int64_t>(got);
        }
        if (length == 0) co_return true;
        if (got < want) co_return false;  // the file shrank or could not be read
        chunk.size = readUpTo(file, chunk.buffer.get(), std::min<std::size_t>(chunk.capacity, length));
    }
}

// Sends length bytes of the file from offset, where the file's position
// stands as well, or past what `first` already holds of them (read from
// there). Where the writer can, the whole range goes from the file to the
// connection without a copy, the held bytes again with it, so that the
// system hands whole pages to the socket instead of every page split where
// the held bytes end. Else the held bytes go first and the rest through
// copyFileBytes. Returns false when it stopped early, as copyFileBytes.
asio::awaitable<bool> sendFileBytes(http::ResponseWriter& w, platform::ReadableFile& file, std::int64_t offset,
                                    std::int64_t length, FirstChunk first = {}) {
    std::size_t held = 0;
    if (first.buffer) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, first.capacity));
        held = std::min(first.size, want);
        if (held < want || static_cast<std::int64_t>(held) == length) {
            // The whole range, or all the file still had of it.
            if (held > 0 && (co_await w.write(first.bytes().substr(0, held))).error) co_return false;
            co_return static_cast<std::int64_t>(held) == length;
        }
    }
    const http::FileWriteResult direct = co_await w.writeFile(file, offset, length);
    if (!direct.declined) co_return !direct.error && direct.written == length;
    if (direct.positionMayHaveMoved && file.seek(offset + static_cast<std::int64_t>(held))) co_return false;
    if (held > 0 && (co_await w.write(first.bytes().substr(0, held))).error) co_return false;
    co_return co_await copyFileBytes(w, file, length - static_cast<std::int64_t>(held));
}

// ---- directory listings

std::string relativeHref(const std::string& name) {
    std::string href = http::escapePath(name);
    // "a:b" would read as a URL scheme; "./a:b" stays a path.
    const auto colon = href.find(':');
    if (colon != std::string::npos && href.find('/') > colon) href.insert(0, "./");
    return href;
}

// ---- the handler

// Relative targets keep working below a stripped prefix.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
    if (!r.rawQuery.empty()) {
        target += '?';
        target += r.rawQuery;
    }
    w.header().set("Location", target);
    w.writeHeader(301);
}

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

// The type by extension, else sniffed from the first bytes, which are then
// kept to be sent. A file that leaves with its head in one write anyway is
// read whole; of a larger one only what sniffing looks at, so that the rest
// can go out without a copy.
std::string contentTypeFor(std::string_view name, platform::ReadableFile& file, std::int64_t size, FirstChunk& first) {
    std::string type = mediaTypeByExtension(extensionOf(name));
    if (!type.empty()) return type;
    const bool small = size <= static_cast<std::int64_t>(http::responseHoldSize);
    first = readFirstChunk(file, size, small ? http::responseHoldSize : http::sniffLength);
    return http::sniffContentType(first.bytes().substr(0, http::sniffLength));
}

asio::awaitable<void> serveMultipart(http::ResponseWriter& w, platform::ReadableFile& file,
                                     const std::vector<ByteRange>& ranges, const std::string& boundary,
                                     const std::string& type, std::int64_t size) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const http::WriteResult head = co_await w.write(multipartPartHead(boundary, i == 0, ranges[i], type, size));
        if (head.error || file.seek(ranges[i].start)) co_return;
        if (!co_await sendFileBytes(w, file, ranges[i].start, ranges[i].length)) co_return;
    }
    (void)co_await w.write(multipartTail(boundary));  // the server closes a connection whose write failed
}

asio::awaitable<void> serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                                   OpenedFile& opened) {
    platform::ReadableFile& file = *opened.file;
    const platform::FileInfo& info = opened.info;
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
    FirstChunk first;
    const std::string type = contentTypeFor(name, file, size, first);
    http::Headers& h = w.header();
    h.set("Content-Type", type);

    RangePlan plan;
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
        first = {};  // read from the start of the file; the ranges seek
        if (plan.ranges.size() == 1) {
            const ByteRange& range = plan.ranges.front();
            if (text::Error err = file.seek(range.start)) {
                co_await http::plainTextError(w, 500, err.message());
                co_return;
            }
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
    if (r.method == "HEAD") co_return;
    if (boundary.empty()) {
        co_await sendFileBytes(w, file, sendOffset, sendSize, std::move(first));
    } else {
        co_await serveMultipart(w, file, plan.ranges, boundary, type, size);
    }
}

asio::awaitable<void> serveFile(std::string root, http::ResponseWriter& w, const http::Request& r) {
    const std::string path = rootedPath(r.path);
    const std::string name = text::cleanRootedSlashPath(path);

    // index.html is only ever served under its directory's path.
    if (path.ends_with("/index.html")) {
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
        localRedirect(w, r, http::escapePath(last) + "/");
        co_return;
    }
    if (!opened.info.isDirectory && endsInSlash) {
        if (last.empty() || last == ".") {
            co_await http::plainTextError(w, 500, "http: attempting to traverse a non-directory");
            co_return;
        }
        localRedirect(w, r, "../" + http::escapePath(last));
        co_return;
    }

    if (!opened.info.isDirectory) {
        co_await serveContent(w, r, name, opened);
        co_return;
    }
    const std::string indexName = (name == "/" ? std::string() : name) + "/index.html";
    OpenedFile index = openBelowRoot(root, indexName);
    if (index.file && !index.info.isDirectory) {
        co_await serveContent(w, r, indexName, index);
        co_return;
    }
    co_await serveListing(w, r, opened);
}

}  // namespace

std::string rootedPath(std::string_view path) {
    if (path.starts_with('/')) return std::string(path);
    std::string rooted(1, '/');
    rooted += path;
    return rooted;
}

http::Handler staticFileHandler(std::string root) {
    return [root = std::move(root)](http::ResponseWriter& w, const http::Request& r) { return serveFile(root, w, r); };
}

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
