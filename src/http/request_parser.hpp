#pragma once
// Reads a request head straight into the server's own Request, so that the
// head limit is the only bound on a field's size, and drops the body.
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "http/request.hpp"

namespace http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    RequestParser();

    Request& request() { return request_; }
    // The version as sent: 10, 11, 20 ...
    int rawVersion() const { return rawVersion_; }
    // Body bytes seen so far, after the chunked coding is removed.
    std::uint64_t bodyBytes() const { return bodyBytes_; }

private:
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;
    using field = boost::beast::http::field;
    using verb = boost::beast::http::verb;

    void on_request_impl(verb method, string_view methodText, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
    void on_finish_impl(error_code&) override {}

    Request request_;
    int rawVersion_ = 11;
    bool sawTransferEncoding_ = false;
    std::uint64_t bodyBytes_ = 0;
};

// A request the server answers itself, before any route is consulted.
struct ProtocolError {
    int status;
    std::string body;
};

// The reply to a head the parser rejected.
ProtocolError protocolErrorFor(const boost::system::error_code& ec);
// Checks a parsed head (version, Host, Expect, target) and fills the
// request's path and query; the reply when the server refuses it.
std::optional<ProtocolError> checkRequestHead(RequestParser& parser);

}  // namespace http
