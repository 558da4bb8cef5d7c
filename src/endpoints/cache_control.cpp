#include "endpoints/cache_control.hpp"

#include <utility>

namespace endpoints {

namespace asio = boost::asio;

namespace {

bool isHashByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// next is the middleware's own, which lives as long as the route table: a
// reference spares a copy of it for every request. The header is set before
// next's coroutine starts, and no frame of this function's own is needed.
asio::awaitable<void> serveWithCachePolicy(const http::Handler& next, http::ResponseWriter& w, const http::Request& r) {
    w.header().set("Cache-Control", isHashedAsset(r.path) ? immutableCacheControl : revalidateCacheControl);
    return next(w, r);
}

}  // namespace

bool isHashedAsset(std::string_view path) {
    constexpr std::string_view prefix = "/assets/";
    if (!path.starts_with(prefix)) return false;

    // The last element, with "\" counted as a separator too.
    std::string_view element = path;
    while (!element.empty() && isSeparator(element.back())) element.remove_suffix(1);
    const auto sep = element.find_last_of("/\\");
    if (sep != std::string_view::npos) element.remove_prefix(sep + 1);

    const auto dot = element.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view stem = element.substr(0, dot);
    const auto dash = stem.rfind('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view hash = stem.substr(dash + 1);
    if (hash.size() < 6) return false;
    for (unsigned char c : hash) {
        if (!isHashByte(c)) return false;
    }
    return true;
}

http::Handler cacheControlMiddleware(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        return serveWithCachePolicy(next, w, r);
    };
}

}  // namespace endpoints
