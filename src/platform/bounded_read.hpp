#pragma once
// The read loop behind readWholeFile on both systems: one pass into a buffer
// sized from the open file, bounded by a byte limit, with allocation failure
// reported as an error instead of thrown. Only the platform folders use it.
#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "text/error.hpp"

namespace platform {

// readSome(data, room) reads at most room bytes and returns how many (0 at
// the end of the file) or an error; fewer than room only at the end. `sizeHint` is the file's size when the
// read began; a file that grew meanwhile is still read to its end, up to the
// limit.
template <class ReadSome>
text::Result<std::string> readBounded(const std::string& path, std::size_t sizeHint, std::size_t maxBytes,
                                      ReadSome readSome) {
    const auto tooLarge = [&]() -> text::Result<std::string> {
        return {{}, text::Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes")};
    };
    if (sizeHint > maxBytes) return tooLarge();

    std::string content;
    const auto grow = [&](std::size_t to) {
        try {
            content.resize(to);
            return true;
        } catch (const std::exception&) {  // bad_alloc or length_error: stays inside
            return false;
        }
    };
    const auto noMemory = [&]() -> text::Result<std::string> {
        return {{}, text::Error("read " + path + ": not enough memory for its size")};
    };
    // One spare byte shows the end of the file without growing the buffer;
    // only a file that grew since its size was taken makes it grow.
    if (!grow(sizeHint + 1)) return noMemory();
    std::size_t used = 0;
    for (;;) {
        if (used == content.size() && !grow(content.size() + content.size() / 2 + 4096)) return noMemory();
        text::Result<std::size_t> got = readSome(content.data() + used, content.size() - used);
        if (got.error) return {{}, std::move(got.error)};
        if (got.value == 0) break;
        const bool shortRead = got.value < content.size() - used;
        used += got.value;
        if (used > maxBytes) return tooLarge();
        // Only regular files get here, and their reads come up short only
        // at the end: no further call is needed to see it.
        if (shortRead) break;
    }
    content.resize(used);
    return {std::move(content), {}};
}

}  // namespace platform
