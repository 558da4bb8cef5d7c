#pragma once
// Where a framed reply's bytes go: the connection's socket, or memory in
// tests. A file range goes with the bytes before it (the reply's head and
// what the framer held) in one call.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/response_writer.hpp"

namespace http {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual asio::awaitable<text::Error> send(std::span<const asio::const_buffer> buffers) = 0;
    // Sends head, then length bytes of the file from offset as it stands on
    // disk. written counts the file's bytes; a file shorter than the range
    // is an error. By default copied: see copyFileRange.
    virtual asio::awaitable<FileWriteResult> sendFile(std::string_view head, platform::ReadableFile& file,
                                                      std::int64_t offset, std::int64_t length) {
        return copyFileRange(head, file, offset, length);
    }

protected:
    // The range read by offset into a buffer of up to bodyPieceSize and sent
    // through send(): the head and the first piece in one gathered write,
    // then a write per piece.
    asio::awaitable<FileWriteResult> copyFileRange(std::string_view head, platform::ReadableFile& file,
                                                   std::int64_t offset, std::int64_t length);
};

// Reads up to size bytes from offset, fewer only at the end of the file.
platform::Result<std::size_t> readFully(platform::ReadableFile& file, std::int64_t offset, char* data, std::size_t size);

// The error of a file that ended before the range announced for it.
text::Error fileEndedEarly(const platform::ReadableFile& file);

}  // namespace http
