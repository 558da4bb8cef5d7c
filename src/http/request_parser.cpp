/*
 * Turns the bytes of an HTTP/1.x request head into a Request and decides when to answer with an
 * error instead. Beast calls the hooks while it parses: they store the request line and fields,
 * and count body bytes without keeping them. Once the head is complete, checkRequestHead judges it
 * and has parseTarget fill in the path and query. A failure inside the parser goes through
 * protocolErrorFor instead.
 */
#include "http/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http/connection.hpp"
#include "http/url.hpp"

namespace http {

namespace beast = boost::beast;

RequestParser::RequestParser() {
    header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    // Beast would otherwise refuse a body over its default limit; with none set, bodyBytes() is
    // how the size can be followed.
    body_limit(boost::none);
}

void RequestParser::on_request_impl(verb, string_view methodText, string_view target, int version, error_code&) {
    request_.method = std::string(methodText);
    request_.target = std::string(target);
    rawVersion_ = version;
    // A version of 20 is stored as 11 here, so checkRequestHead tests rawVersion_ instead.
    request_.version = version == 10 ? 10 : 11;
}

void RequestParser::on_field_impl(field name, string_view nameText, string_view value, error_code& ec) {
    // Only a lone "chunked" frames a body this server can find the end of;
    // any other coding would leave the body to be read as the next request.
    if (name == field::transfer_encoding) {
        // Case is ignored, and a second field is refused even when it too says chunked.
        if (sawTransferEncoding_ || !beast::iequals(value, "chunked")) {
            ec = beast::http::error::bad_transfer_encoding;
            return;
        }
        sawTransferEncoding_ = true;
    }
    // Repeated fields are kept apart, so that checkRequestHead can count Host.
    request_.headers.add(nameText, value);
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
    bodyBytes_ += body.size();
    // Reporting the full size marks the bytes as consumed; they are dropped after counting.
    return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
    bodyBytes_ += body.size();
    return body.size();
}

ProtocolError protocolErrorFor(const boost::system::error_code& ec) {
    if (ec == beast::http::error::header_limit) return {431, "431 Request Header Fields Too Large"};
    if (ec == beast::http::error::bad_version) return {505, "505 HTTP Version Not Supported: unsupported protocol version"};
    if (ec == beast::http::error::bad_transfer_encoding)
        return {501, "501 Not Implemented: unsupported transfer encoding"};
    if (ec == beast::http::error::bad_content_length) return {400, "400 Bad Request: bad Content-Length"};
    if (ec == beast::http::error::bad_chunk || ec == beast::http::error::bad_chunk_extension)
        return {400, "400 Bad Request: bad chunked encoding"};
    return {400, "400 Bad Request"};
}

namespace {

// Splits the request-target into path and query; the refusal when it cannot
// be a target this server understands.
std::optional<ProtocolError> parseTarget(Request& r) {
    std::string_view target = r.target;
    if (target == "*") {
        r.path.assign(1, '*');
        return std::nullopt;
    }
    std::string_view rawPath;
    if (target.starts_with('/')) {
        rawPath = target;
    } else if (const auto scheme = target.find("://"); scheme != std::string_view::npos && scheme > 0) {
        const std::string_view rest = target.substr(scheme + 3);
        const auto pathStart = rest.find_first_of("/?");
        rawPath = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    } else if (r.method == "CONNECT") {
        return std::nullopt;  // authority form: no path
    } else {
        return ProtocolError{400, "400 Bad Request: invalid request target"};
    }
    // Cut before decoding, so that an escaped %3F stays in the path.
    if (const auto q = rawPath.find('?'); q != std::string_view::npos) {
        r.rawQuery = std::string(rawPath.substr(q + 1));
        rawPath = rawPath.substr(0, q);
    }
    if (const auto hash = rawPath.find('#'); hash != std::string_view::npos) rawPath = rawPath.substr(0, hash);
    auto decoded = unescapePath(rawPath);
    if (!decoded) return ProtocolError{400, "400 Bad Request: invalid URL escape"};
    r.path = std::move(*decoded);
    // "/a%2Fb" and "/a/b" both decode to "/a/b", so the sent form must be kept where re-escaping
    // cannot restore it.
    if (escapePath(r.path) != rawPath) r.rawPath = std::string(rawPath);
    return std::nullopt;
}

}  // namespace

std::optional<ProtocolError> checkRequestHead(RequestParser& parser) {
    Request& request = parser.request();
    // Integer division keeps the major version: 11 / 10 is 1, while 20 / 10 is 2 and is refused.
    if (parser.rawVersion() / 10 != 1)
        return ProtocolError{505, "505 HTTP Version Not Supported: unsupported protocol version"};
    if (const std::size_t hosts = request.headers.count("Host"); hosts > 1)
        return ProtocolError{400, "400 Bad Request: too many Host headers"};
    else if (hosts == 0 && request.version == 11)
        return ProtocolError{400, "400 Bad Request: missing required Host header"};
    if (const auto expect = request.headers.get("Expect");
        !expect.empty() && !(request.version == 11 && expect == "100-continue"))
        return ProtocolError{417, "417 Expectation Failed"};
    return parseTarget(request);
}

}  // namespace http
