/*
 * Frames one reply as HTTP/1.x bytes. writeHeader freezes the headers, write collects a short body
 * in hold_, and the head leaves with the first write that overflows the hold, with flush, with a
 * file sent to the sink, or at the latest in finish. The framing has to be settled before
 * buildHead runs: declaredLength_, chunked_ and closeAfter_ decide which headers it writes and how
 * later bytes are wrapped. A failed send sets failed_, after which nothing more is sent.
 * keepConnection() gives its final answer only after finish.
 */
#include "http/response_framer.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "http/date.hpp"
#include "http/sniff.hpp"
#include "text/ascii.hpp"

namespace http {

namespace {

// The size line that opens a chunk: hex digits and CRLF.
std::string chunkHead(std::size_t size) {
    char hex[20];
    const auto end = std::to_chars(hex, hex + sizeof hex, size, 16).ptr;
    std::string head(hex, end);
    head += "\r\n";
    return head;
}

// The text changes once a second; each thread keeps the last one it made.
const std::string& currentDate() {
    thread_local std::int64_t madeFor = INT64_MIN;
    thread_local std::string text;
    const auto now = std::chrono::system_clock::now();
    const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    if (seconds != madeFor) {
        text = formatHttpDate(seconds);
        madeFor = seconds;
    }
    return text;
}

const text::Error& connectionFailed() {
    static const text::Error e("write response: connection is closed");
    return e;
}

}  // namespace

void ResponseFramer::writeHeader(int status) {
    if (status_ != 0) return;
    status_ = status;
    // Moved, not copied: what a handler sets from now on is not sent.
    frozen_ = std::move(headers_);
    // A move may leave contents behind; clearing gives later header() calls an empty set to work
    // on.
    headers_.clear();
    // Only a status with a body is bound by its Content-Length; a 304 may state one and still send
    // nothing.
    if (bodyAllowed(status)) declaredLength_ = text::parseDecimalDigits(frozen_.get("Content-Length"));
    if (frozen_.get("Connection") == "close") closeAfter_ = true;
}

std::string ResponseFramer::buildHead(std::string_view sniffData) {
    Headers& h = frozen_;
    if (!h.has("Date")) h.add("Date", currentDate());
    if (!bodyAllowed(status_)) {
        // A 304 keeps both fields, since they describe the body a 200 would have carried.
        if (status_ == 204 || status_ < 200) {
            h.erase("Content-Length");
            h.erase("Content-Type");
        }
        h.erase("Transfer-Encoding");
    } else if (!h.has("Content-Type") && !sniffData.empty()) {
        h.add("Content-Type", sniffContentType(sniffData.substr(0, sniffLength)));
    }
    if (chunked_) h.set("Transfer-Encoding", "chunked");
    // HTTP/1.1 connections persist and HTTP/1.0 ones close unless told otherwise, so only the
    // departure from each default is spelled out.
    if (closeAfter_) {
        if (facts_.version >= 11) h.set("Connection", "close");
        else h.erase("Connection");
    } else if (facts_.version == 10) {
        h.set("Connection", "keep-alive");
    }

    std::string head;
    head.reserve(64 + h.lines().size());  // the status line, the blank line, and room to spare
    head += "HTTP/1.1 ";
    head += std::to_string(status_);
    head += ' ';
    // An unlisted code still gets a phrase: 299 gives "HTTP/1.1 299 status code 299".
    if (statusText(status_).empty()) {
        head += "status code ";
        head += std::to_string(status_);
    } else {
        head += statusText(status_);
    }
    head += "\r\n";
    head += h.lines();
    head += "\r\n";
    return head;
}

std::span<const asio::const_buffer> ResponseFramer::headAndBody(std::string_view data) {
    // The hold and the new data go out together with the head.
    std::string_view sniffSource = hold_;
    std::string joined;
    // Sniffing sees the body's start even when it straddles the hold and the new data; only the
    // bytes missing up to sniffLength are copied.
    if (hold_.size() < sniffLength && !data.empty()) {
        joined = hold_;
        joined.append(data.substr(0, sniffLength - hold_.size()));
        sniffSource = joined;
    }
    // Kept in a member because buffers_ points into it until the caller's send has completed.
    head_ = buildHead(sniffSource);
    headSent_ = true;
    std::size_t count = 0;
    buffers_[count++] = asio::buffer(head_);
    // Held and new bytes share one chunk: 100 held and 3000 new give the size line "c1c". An empty
    // body gets no chunk at all, because a size of zero would end the reply.
    const std::size_t bodySize = hold_.size() + data.size();
    if (!facts_.isHead && bodySize > 0) {
        if (chunked_) {
            sizeLine_ = chunkHead(bodySize);
            buffers_[count++] = asio::buffer(sizeLine_);
        }
        buffers_[count++] = asio::buffer(hold_);
        buffers_[count++] = asio::buffer(data.data(), data.size());
        if (chunked_) buffers_[count++] = asio::buffer("\r\n", 2);
    }
    return std::span<const asio::const_buffer>(buffers_.data(), count);
}

asio::awaitable<text::Error> ResponseFramer::sendBody(std::string_view data) {
    // An empty write must not reach the chunk code, where its zero size line would end the body.
    if (data.empty() || facts_.isHead) co_return text::Error();
    if (!chunked_) {
        std::array<asio::const_buffer, 1> one{asio::buffer(data.data(), data.size())};
        co_return co_await sink_.send(one);
    }
    const std::string sizeLine = chunkHead(data.size());
    std::array<asio::const_buffer, 3> buffers{asio::buffer(sizeLine), asio::buffer(data.data(), data.size()),
                                              asio::buffer("\r\n", 2)};
    co_return co_await sink_.send(buffers);
}

asio::awaitable<WriteResult> ResponseFramer::write(std::string_view data) {
    if (status_ == 0) writeHeader(200);
    if (!bodyAllowed(status_))
        co_return WriteResult{0, text::Error("write response: the status does not allow a body")};
    if (failed_) co_return WriteResult{0, connectionFailed()};

    text::Error cut;
    if (declaredLength_) {
        // With 10 bytes declared and 8 already counted, a write of 5 has 2 accepted and then
        // reports the cut.
        const auto remaining = static_cast<std::size_t>(*declaredLength_ - bodyCount_);
        if (data.size() > remaining) {
            data = data.substr(0, remaining);
            cut = text::Error("write response: wrote more than the declared Content-Length");
        }
    }
    // Counted before the send and for HEAD too, because finish derives the Content-Length from it.
    bodyCount_ += static_cast<std::int64_t>(data.size());

    if (!headSent_) {
        if (hold_.size() + data.size() <= responseHoldSize) {
            hold_.append(data);  // for HEAD too: the type is sniffed as for GET, nothing is sent
            co_return WriteResult{data.size(), cut};
        }
        // A HEAD reply is framed as the GET reply would be, without its body.
        if (!declaredLength_) {
            if (facts_.version >= 11) chunked_ = true;
            else closeAfter_ = true;  // the end of the body is the end of the connection
        }
        text::Error e = co_await sink_.send(headAndBody(data));
        // Only now: the buffers passed to send point into hold_.
        hold_.clear();
        if (e) {
            failed_ = true;
            co_return WriteResult{0, e};
        }
        co_return WriteResult{data.size(), cut};
    }
    if (text::Error e = co_await sendBody(data)) {
        failed_ = true;
        co_return WriteResult{0, e};
    }
    co_return WriteResult{data.size(), cut};
}

asio::awaitable<text::Error> ResponseFramer::flush() {
    if (status_ == 0) writeHeader(200);
    if (failed_) co_return connectionFailed();
    if (headSent_) co_return text::Error();  // nothing is held once the head is out
    // The final length is unknown here, so the framing is chosen as in an overflowing write, even
    // if nothing is held yet.
    if (bodyAllowed(status_) && !declaredLength_) {
        if (facts_.version >= 11) chunked_ = true;
        else closeAfter_ = true;
    }
    text::Error e = co_await sink_.send(headAndBody({}));
    hold_.clear();
    if (e) failed_ = true;
    co_return e;
}

asio::awaitable<FileWriteResult> ResponseFramer::writeFile(platform::ReadableFile& file, std::int64_t offset,
                                                           std::int64_t length) {
    if (status_ == 0) writeHeader(200);
    // A range that fits the hold is read straight into it, where write()
    // would have put it.
    if (!failed_ && !headSent_ && bodyAllowed(status_) && length > 0 &&
        hold_.size() + static_cast<std::size_t>(length) <= responseHoldSize &&
        (!declaredLength_ || length <= *declaredLength_ - bodyCount_)) {
        // The hold is grown to read in place, then shrunk to what arrived, so that a short read
        // leaves no filler bytes in the reply.
        const std::size_t at = hold_.size();
        hold_.resize(at + static_cast<std::size_t>(length));
        const auto got = readFully(file, offset, hold_.data() + at, static_cast<std::size_t>(length));
        hold_.resize(at + got.value);
        bodyCount_ += static_cast<std::int64_t>(got.value);
        FileWriteResult out;
        out.written = static_cast<std::int64_t>(got.value);
        if (got.error || got.value < static_cast<std::size_t>(length)) out.error = got.error ? got.error : fileEndedEarly(file);
        co_return out;
    }
    // The sink takes file bytes unframed, so this needs a declared length (which also rules out
    // chunks), a range that stays inside it, and a head that is either out or complete without
    // sniffing. With 5100 declared, 100 held and a Content-Type set, a range of 5000 qualifies.
    const bool toSink = !failed_ && !facts_.isHead && bodyAllowed(status_) && declaredLength_ && length > 0 &&
                        length <= *declaredLength_ - bodyCount_ &&
                        (headSent_ || (hold_.size() + static_cast<std::size_t>(length) > responseHoldSize &&
                                       frozen_.has("Content-Type")));
    if (!toSink) co_return co_await writeFileThroughWrite(file, offset, length);
    std::string head;
    if (!headSent_) {
        // Head and held bytes travel as one prefix to the file, in a local string that outlives
        // the awaited sendFile.
        head = buildHead(hold_);
        head += hold_;
        hold_.clear();
        headSent_ = true;
    }
    FileWriteResult out = co_await sink_.sendFile(head, file, offset, length);
    // Adds file bytes only; the held ones were counted when they were accepted.
    bodyCount_ += out.written;
    if (out.error) failed_ = true;
    co_return out;
}

asio::awaitable<FileWriteResult> ResponseFramer::writeFileThroughWrite(platform::ReadableFile& file,
                                                                       std::int64_t offset, std::int64_t length) {
    // A negative length clamps to zero: the loop is skipped and the result is an empty success.
    const auto capacity = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, static_cast<std::int64_t>(bodyPieceSize)));
    const auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    FileWriteResult out;
    while (out.written < length) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - out.written, capacity));
        const auto got = readFully(file, offset + out.written, buffer.get(), want);
        // Going through write applies the hold, chunking and length cap to each piece. Bytes read
        // before an early end are still passed on, and the error is reported afterwards.
        const WriteResult written = co_await write(std::string_view(buffer.get(), got.value));
        out.written += static_cast<std::int64_t>(written.written);
        if (written.error || got.error || got.value < want) {
            out.error = written.error ? written.error : got.error ? got.error : fileEndedEarly(file);
            co_return out;
        }
    }
    co_return out;
}

asio::awaitable<void> ResponseFramer::clientGone() {
    if (presence_) {
        co_await presence_->gone();
        co_return;
    }
    // A timer set to the far end of time keeps the coroutine waiting; as_tuple turns its
    // cancellation into a value, not an exception.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));  // ends only when cancelled
}

asio::awaitable<void> ResponseFramer::finish() {
    if (status_ == 0) writeHeader(200);
    if (failed_) co_return;
    if (!headSent_) {
        // The whole body is still held, so its count is the length: 300 bytes written give
        // Content-Length 300. A HEAD handler that wrote nothing gets no length, since zero might
        // differ from what GET would state.
        if (bodyAllowed(status_) && !declaredLength_ && !frozen_.has("Transfer-Encoding") &&
            (!facts_.isHead || bodyCount_ > 0)) {
            frozen_.set("Content-Length", std::to_string(bodyCount_));
            declaredLength_ = bodyCount_;
        }
        if (text::Error e = co_await sink_.send(headAndBody({}))) failed_ = true;
        hold_.clear();
    } else if (chunked_ && !facts_.isHead) {
        // The zero-size chunk and the empty line after it mark the end of the body.
        std::array<asio::const_buffer, 1> last{asio::buffer("0\r\n\r\n", 5)};
        if (text::Error e = co_await sink_.send(last)) failed_ = true;
    }
    // A body shorter than its announced length cannot be repaired; the
    // client learns of it from the closed connection.
    if (declaredLength_ && bodyAllowed(status_) && !facts_.isHead && bodyCount_ != *declaredLength_)
        closeAfter_ = true;
}

// The views refer to string literals and stay valid for the life of the program.
std::string_view statusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return {};
    }
}

}  // namespace http
