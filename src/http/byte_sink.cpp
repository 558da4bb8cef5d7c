/*
 * Copies a range of a file to the sink in pieces, the first one together with the head bytes.
 * readFully fills a piece from an absolute offset; copyFileRange sends it and only then judges the
 * read, so a read error or a short file is reported after the readable bytes have gone out.
 */
#include "http/byte_sink.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace http {

platform::Result<std::size_t> readFully(platform::ReadableFile& file, std::int64_t offset, char* data, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
        const auto r = file.readAt(offset + static_cast<std::int64_t>(total), data + total, size - total);
        if (r.error) return {total, r.error};
        // Nothing read and no error means the end of the file; the caller sees it as a count below
        // size with no error set.
        if (r.value == 0) break;
        total += r.value;
    }
    return {total, {}};
}

text::Error fileEndedEarly(const platform::ReadableFile& file) {
    return text::Error("read " + file.path() + ": the file ended before the length announced");
}

asio::awaitable<FileWriteResult> ByteSink::copyFileRange(std::string_view head, platform::ReadableFile& file,
                                                         std::int64_t offset, std::int64_t length) {
    const auto capacity = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, static_cast<std::int64_t>(bodyPieceSize)));
    // Not zero-filled: every byte sent has been read into it first.
    const auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    FileWriteResult out;
    // The second condition gets the head sent by itself when length is 0.
    while (out.written < length || !head.empty()) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - out.written, capacity));
        const auto got = readFully(file, offset + out.written, buffer.get(), want);
        // What was read goes out, with the head, even when the read fell
        // short: the client sees as much of the reply as there is.
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(head.data(), head.size()),
                                                       asio::buffer(buffer.get(), got.value)};
        if (text::Error e = co_await send(pieces)) {
            out.error = e;
            co_return out;
        }
        head = {};
        // Head bytes are not counted, nor is a piece whose send failed. With length 100 and 60
        // bytes left in the file, written ends at 60 and the error is the one from fileEndedEarly.
        out.written += static_cast<std::int64_t>(got.value);
        if (got.error) {
            out.error = got.error;
            co_return out;
        }
        if (got.value < want) {
            out.error = fileEndedEarly(file);
            co_return out;
        }
    }
    co_return out;
}

}  // namespace http
