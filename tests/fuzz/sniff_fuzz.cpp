// Content sniffing of a body of unknown type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/sniff.hpp"

namespace {

// Sniffs the input and checks the answer in three ways: it is one of these types, it depends on
// the head of the body alone, and it agrees with isBinaryByte where the answer is a fallback. The
// match is exact, parameters included, so a type added to the sniffer has to be added here as
// well.
constexpr std::string_view knownTypes[] = {
    "text/html; charset=utf-8", "text/xml; charset=utf-8", "text/plain; charset=utf-8",
    "text/plain; charset=utf-16be", "text/plain; charset=utf-16le", "application/octet-stream",
    "application/pdf", "application/postscript", "image/x-icon", "image/bmp", "image/gif", "image/webp",
    "image/png", "image/jpeg", "audio/aiff", "audio/mpeg", "application/ogg", "audio/midi", "video/avi",
    "audio/wave", "video/mp4", "video/webm", "application/vnd.ms-fontobject", "font/ttf", "font/otf",
    "font/collection", "font/woff", "font/woff2", "application/x-gzip", "application/zip",
    "application/x-rar-compressed", "application/wasm",
};

// The bytes that make a body binary rather than text.
bool isBinaryByte(unsigned char b) {
    // Tab, line feed, form feed, carriage return and escape are left out, and so is every byte
    // from 0x20 up.
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string type = http::sniffContentType(input);
    const std::string context = "sniffContentType of " + fuzz::shown(input) + " gave " + fuzz::shown(type);

    bool known = false;
    for (const std::string_view k : knownTypes) known = known || type == k;
    CHECK(known, context);

    // Only the first 512 bytes count.
    const std::string_view head = input.substr(0, http::sniffLength);
    if (head.size() < input.size()) CHECK(http::sniffContentType(head) == type, context + ", but less on its first 512 bytes");
    // The added NULs are binary bytes, so a sniffer that read past the limit could turn text into
    // binary here.
    if (head.size() == http::sniffLength) {
        CHECK(http::sniffContentType(std::string(head) + std::string(64, '\0')) == type,
              context + ", but otherwise with other bytes after byte 512");
    }

    // Plain text and binary are the two fallbacks, told apart by the binary bytes.
    bool binary = false;
    for (const char c : head) binary = binary || isBinaryByte(static_cast<unsigned char>(c));
    // Text that opens with the UTF-8 byte order mark is exempt: the mark may settle the type
    // before the other bytes count.
    if (type == "text/plain; charset=utf-8" && !head.starts_with("\xEF\xBB\xBF")) CHECK(!binary, context);
    // The reverse is not checked, since recognised formats such as PNG hold binary bytes too.
    if (type == "application/octet-stream") CHECK(binary, context);
    return 0;
}
