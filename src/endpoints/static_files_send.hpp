#pragma once
// Streaming a file's bytes into a reply, a chunk at a time.
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/response_writer.hpp"
#include "platform/platform.hpp"

namespace endpoints {

namespace asio = boost::asio;

inline constexpr std::size_t sendChunkSize = 64 * 1024;

// The first chunk of a file, read before the reply starts (its first bytes
// decide the type of a file without a known extension) and sent first, so
// the file is read once and never rewound. The buffer serves the later
// chunks too.
struct FirstChunk {
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    std::size_t size = 0;  // bytes read; fewer than asked only at the end of the file
    std::string_view bytes() const { return {buffer.get(), size}; }
};

// Reads up to min(length, sendChunkSize) bytes from the current position.
FirstChunk readFirstChunk(platform::ReadableFile& file, std::int64_t length);

// Sends length bytes from the file's current position, beginning with what
// `first` already holds of them. Returns false when it stopped early: the
// file ended or failed to read, or the writer failed. Never sends more than
// length, whatever the file holds by now.
asio::awaitable<bool> sendFileBytes(http::ResponseWriter& w, platform::ReadableFile& file, std::int64_t length,
                                    FirstChunk first = {});

// Reads up to size bytes, fewer only at the end of the file or on an error.
std::size_t readUpTo(platform::ReadableFile& file, char* data, std::size_t size);

}  // namespace endpoints
