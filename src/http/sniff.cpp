#include "http/sniff.hpp"

#include <cstdint>

namespace http {
namespace {

using Bytes = std::string_view;

constexpr std::string_view htmlType = "text/html; charset=utf-8";
constexpr std::string_view textType = "text/plain; charset=utf-8";
constexpr std::string_view binaryType = "application/octet-stream";

std::uint8_t at(Bytes data, std::size_t i) { return static_cast<std::uint8_t>(data[i]); }

bool isWhitespace(std::uint8_t b) {
    return b == '\t' || b == '\n' || b == '\x0C' || b == '\r' || b == ' ';
}

bool isBinaryByte(std::uint8_t b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

Bytes skipWhitespace(Bytes data) {
    std::size_t i = 0;
    while (i < data.size() && isWhitespace(at(data, i))) ++i;
    return data.substr(i);
}

// A "?" in the pattern matches any byte, for the fields that the masks
// of the signature tables leave out.
bool matchesMasked(Bytes data, Bytes pattern) {
    if (data.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '?' && pattern[i] != data[i]) return false;
    }
    return true;
}

// Tag names match in any case of ASCII letters and must end at a space or ">",
// so "<Bold" is no "<B" tag.
bool matchesHtmlTag(Bytes data, Bytes tag) {
    if (data.size() <= tag.size()) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        std::uint8_t b = at(data, i);
        const auto t = static_cast<std::uint8_t>(tag[i]);
        if (t >= 'A' && t <= 'Z') b &= 0xDF;
        if (b != t) return false;
    }
    const std::uint8_t end = at(data, tag.size());
    return end == ' ' || end == '>';
}

constexpr std::string_view htmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",  "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--",
};

struct Signature {
    std::string_view pattern;  // '?' = any byte
    std::string_view type;
};

// Checked in this order; the first match wins. MP3 without an ID3 tag and
// ".snd" audio are not recognised and fall through to the binary test.
constexpr Signature plainSignatures[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    // The byte-order marks only count with at least four bytes of data.
    {"\xFE\xFF??", "text/plain; charset=utf-16be"},
    {"\xFF\xFE??", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF?", "text/plain; charset=utf-8"},
    // Images.
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"RIFF????WEBPVP", "image/webp"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    // Audio and video.
    {"FORM????AIFF", "audio/aiff"},
    {"ID3", "audio/mpeg"},
    {std::string_view("OggS\x00", 5), "application/ogg"},
    {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
    {"RIFF????AVI ", "video/avi"},
    {"RIFF????WAVE", "audio/wave"},
};

constexpr Signature fontAndArchiveSignatures[] = {
    // Embedded OpenType: 34 bytes of header, then the magic "LP".
    {"??????????????????????????????????LP", "application/vnd.ms-fontobject"},
    {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
    {"OTTO", "font/otf"},
    {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    // The archive's own magic "Rar!"; the sniffing table's "Rar " never
    // occurs in real files.
    {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
    {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
    {std::string_view("\x00" "asm", 4), "application/wasm"},
};

std::uint32_t bigEndian32(Bytes data, std::size_t i) {
    return static_cast<std::uint32_t>(at(data, i)) << 24 |
           static_cast<std::uint32_t>(at(data, i + 1)) << 16 |
           static_cast<std::uint32_t>(at(data, i + 2)) << 8 | static_cast<std::uint32_t>(at(data, i + 3));
}

// An "ftyp" box first, whose major brand or one of whose compatible brands
// begins with "mp4".
bool isMp4(Bytes data) {
    if (data.size() < 12) return false;
    const std::uint32_t boxSize = bigEndian32(data, 0);
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    if (data.substr(8, 3) == "mp4") return true;
    // Bytes 12..15 are the major brand's version; compatible brands follow.
    for (std::size_t offset = 16; offset < boxSize; offset += 4) {
        if (data.substr(offset, 3) == "mp4") return true;
    }
    return false;
}

// An EBML header whose DocType element (id 42 82) holds "webm", possibly
// after zero padding. The id is looked for in the header's first 38 bytes.
bool isWebm(Bytes data) {
    if (!data.starts_with("\x1A\x45\xDF\xA3")) return false;
    for (std::size_t i = 4; i < data.size() && i < 38; ++i) {
        if (data.substr(i, 2) != "\x42\x82") continue;
        i += 2;
        if (i >= data.size()) return false;
        // The element size is a variable-length integer: its count of leading
        // zero bits (at most 7) says how many bytes follow the first.
        std::size_t sizeLength = 1;
        for (std::uint8_t mask = 0x80;
             sizeLength < 8 && sizeLength < data.size() && (at(data, i) & mask) == 0; mask >>= 1) {
            ++sizeLength;
        }
        i += sizeLength;
        // Too few bytes left for the doc type: no later element can hold it either.
        if (i + 4 > data.size()) return false;
        std::size_t docType = i;
        while (docType < data.size() && data[docType] == '\0') ++docType;
        if (data.substr(docType).starts_with("webm")) return true;
    }
    return false;
}

}  // namespace

std::string sniffContentType(std::string_view data) {
    data = data.substr(0, sniffLength);

    const Bytes markup = skipWhitespace(data);
    for (const std::string_view tag : htmlTags) {
        if (matchesHtmlTag(markup, tag)) return std::string(htmlType);
    }
    if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";

    for (const Signature& s : plainSignatures) {
        if (matchesMasked(data, s.pattern)) return std::string(s.type);
    }
    if (isMp4(data)) return "video/mp4";
    if (isWebm(data)) return "video/webm";
    for (const Signature& s : fontAndArchiveSignatures) {
        if (matchesMasked(data, s.pattern)) return std::string(s.type);
    }

    for (const char c : data) {
        if (isBinaryByte(static_cast<std::uint8_t>(c))) return std::string(binaryType);
    }
    return std::string(textType);
}

}  // namespace http
