#include "endpoints/static_files_send.hpp"

#include <algorithm>
#include <string>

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

asio::awaitable<bool> sendFileBytes(http::ResponseWriter& w, platform::ReadableFile& file, std::int64_t length) {
    std::string buffer(static_cast<std::size_t>(std::min<std::int64_t>(length, sendChunkSize)), '\0');
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, sendChunkSize));
        const std::size_t got = readUpTo(file, buffer.data(), want);
        if (got > 0) {
            const http::WriteResult written = co_await w.write(std::string_view(buffer.data(), got));
            if (written.error) co_return false;
            length -= static_cast<std::int64_t>(got);
        }
        if (got < want) co_return false;  // the file shrank or could not be read
    }
    co_return true;
}

}  // namespace endpoints
