#pragma once
#include <boost/asio/ip/tcp.hpp>

#include "http/response_writer.hpp"

namespace http {

inline constexpr std::size_t maxHeaderBytes = 1048576 + 4096;
// Bodies are read and dropped up to this size so that the next request on
// the connection parses; a larger body ends the connection instead.
inline constexpr std::size_t maxDrainedBody = 256 * 1024;

// Serves the requests of one connection, one after another, until the
// client or a reply ends it.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const Handler& handler);

}  // namespace http
