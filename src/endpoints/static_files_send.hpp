#pragma once
// Streaming a file's bytes into a reply, a chunk at a time.
#include <cstdint>

#include "http/response_writer.hpp"
#include "platform/platform.hpp"

namespace endpoints {

namespace asio = boost::asio;

inline constexpr std::size_t sendChunkSize = 64 * 1024;

// Sends length bytes from the file's current position. Returns false when
// it stopped early: the file ended or failed to read, or the writer failed.
// Never sends more than length, whatever the file holds by now.
asio::awaitable<bool> sendFileBytes(http::ResponseWriter& w, platform::ReadableFile& file, std::int64_t length);

// Reads up to size bytes, fewer only at the end of the file or on an error.
std::size_t readUpTo(platform::ReadableFile& file, char* data, std::size_t size);

}  // namespace endpoints
