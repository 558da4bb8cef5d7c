/*
 * Copies a stretch of an open file into the response in chunks, through one buffer that is
 * refilled after each write. Reading goes on from the file's current position, so a first chunk
 * handed to sendFileBytes must come from the same file with nothing read in between.
 */
#include "endpoints/static_files_send.hpp"

#include <algorithm>

namespace endpoints {

std::size_t readUpTo(platform::ReadableFile& file, char* data, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
        const auto r = file.read(data + total, size - total);
        if (r.error || r.value == 0) break;
        total += r.value;
    }
    return total;
}

FirstChunk readFirstChunk(platform::ReadableFile& file, std::int64_t length) {
    FirstChunk chunk;
    chunk.capacity = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, sendChunkSize));
    // Not zero-filled: every byte sent has been read into it first.
    chunk.buffer = std::make_unique_for_overwrite<char[]>(chunk.capacity);
    chunk.size = readUpTo(file, chunk.buffer.get(), chunk.capacity);
    return chunk;
}

asio::awaitable<bool> sendFileBytes(http::ResponseWriter& w, platform::ReadableFile& file, std::int64_t length,
                                    FirstChunk first) {
    FirstChunk chunk = first.buffer ? std::move(first) : readFirstChunk(file, length);
    for (;;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, chunk.capacity));
        // A chunk read for a longer stretch may hold more than length asks for; the surplus is not
        // sent.
        const std::size_t got = std::min(chunk.size, want);
        if (got > 0) {
            const http::WriteResult written = co_await w.write(std::string_view(chunk.buffer.get(), got));
            if (written.error) co_return false;
            length -= static_cast<std::int64_t>(got);
        }
        if (length == 0) co_return true;
        if (got < want) co_return false;  // the file shrank or could not be read
        // The last read is cut to what is left: 150000 bytes go out as 65536, 65536 and 18928.
        chunk.size = readUpTo(file, chunk.buffer.get(), std::min<std::size_t>(chunk.capacity, length));
    }
}

}  // namespace endpoints
