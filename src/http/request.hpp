#pragma once
#include <string>

#include "http/headers.hpp"

namespace http {

class WebSocketUpgrade;

struct Request {
    std::string method;
    std::string target;    // the request-target as sent
    std::string path;      // decoded path of the target
    std::string rawPath;   // the path as sent, kept only when it differs from escapePath(path)
    std::string rawQuery;  // after the first "?", undecoded; empty when none
    int version = 11;      // 10 for HTTP/1.0, 11 for HTTP/1.1
    Headers headers;
    // Where a route claims the connection as a WebSocket; null where the
    // connection cannot become one.
    WebSocketUpgrade* upgrade = nullptr;
};

}  // namespace http
