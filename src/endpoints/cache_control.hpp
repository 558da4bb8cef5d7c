#pragma once
// Cache policy of the web UI files: content-hashed assets are cached for a
// year, everything else is revalidated on every use.
#include <string_view>

#include "http/response_writer.hpp"

namespace endpoints {

inline constexpr std::string_view immutableCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view revalidateCacheControl = "no-cache";

// True for a path below "/assets/" whose last element reads name-HASH.ext,
// HASH being at least 6 of [A-Za-z0-9_].
bool isHashedAsset(std::string_view path);

// Sets Cache-Control from the request path, then calls next.
http::Handler cacheControlMiddleware(http::Handler next);

}  // namespace endpoints
