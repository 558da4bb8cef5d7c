/*
 * Checks how http::sniffContentType guesses a type from the first bytes of some data, using rows
 * of sample bytes and expected types. One table holds recognised samples and the two fallbacks, a
 * second holds near misses and odd placements, and the last test pins the 512-byte window. Two
 * helpers build the longer media headers, so a row names only the part that varies. When no
 * signature matches, data holding a binary control byte such as NUL is expected to be an octet
 * stream, and other data plain text.
 */
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

constexpr const char* html = "text/html; charset=utf-8";
constexpr const char* text = "text/plain; charset=utf-8";
constexpr const char* binary = "application/octet-stream";

// An ISO media file starts with an "ftyp" box: size, "ftyp", major brand,
// its version, then compatible brands.
std::string ftypBox(const std::string& major, const std::string& compatible) {
    // The s suffix keeps the four NULs of the version; as a plain C string the literal would add
    // nothing and the brands would move up by four bytes.
    std::string box = "ftyp" + major + "\0\0\0\0"s + compatible;
    // The size field counts itself, hence the extra 4: "isom" with "isomavc1mp41" gives 4 + 4 + 4
    // + 12 + 4 = 28. One byte is written, so a box must stay under 256 bytes.
    const auto size = static_cast<char>(box.size() + 4);
    // The literal is split after \x08 because the f of "free" is a hex digit and would join the
    // escape.
    return "\0\0\0"s + size + box + "\0\0\0\x08" "free"s;
}

// An EBML header holding a version element, then the DocType element.
std::string ebml(const std::string& docTypeElement) {
    // The DocType element lands at offset 9. A caller passes all of it: the id 42 82, a length,
    // then the name. In the length byte 84 the top bit marks a one-byte length and the rest gives
    // 4. An element with NULs must come in as a std::string, or it is cut at the first one.
    return "\x1A\x45\xDF\xA3\x9F" "\x42\x86\x81\x01"s + docTypeElement + "\x42\xF7\x81\x01"s;
}

// Samples with NULs carry the s suffix, since a plain literal would end at the first one.
TEST(Sniff, OneRowPerSignature) {
    struct Case {
        std::string data;
        const char* type;
    } cases[] = {
        {"<!DOCTYPE HTML><html>", html},
        {"<!doctype html>", html},
        {"<HTML>", html},
        {"<head>", html},
        {"<script src=x>", html},
        {"<iframe ", html},
        {"<h1>Title", html},
        {"<div>", html},
        {"<font face=x>", html},
        {"<table>", html},
        {"<a href=x>", html},
        {"<style>", html},
        {"<title>", html},
        {"<b>bold", html},
        {"<body>", html},
        {"<br>", html},
        {"<p>para", html},
        {"<!-- comment -->", html},
        {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        {"BM\x36\x00\x00\x00"s, "image/bmp"},
        {"GIF87a\x01\x00"s, "image/gif"},
        {"GIF89a\x01\x00"s, "image/gif"},
        {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
        {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"FORM\x00\x00\x00\x20" "AIFFCOMM"s, "audio/aiff"},
        {"ID3\x04\x00\x00"s, "audio/mpeg"},
        {"OggS\x00\x02"s, "application/ogg"},
        {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"RIFF\x24\x00\x00\x00" "AVI LIST"s, "video/avi"},
        {ftypBox("isom", "isomavc1mp41"), "video/mp4"},
        {ftypBox("mp42", "isom"), "video/mp4"},
        {ebml("\x42\x82\x84webm"), "video/webm"},
        {"\x00\x01\x00\x00\x00\x0E\x00\x80"s, "font/ttf"},
        {"OTTO\x00\x0B\x00\x80"s, "font/otf"},
        {"ttcf\x00\x01\x00\x00"s, "font/collection"},
        {"wOFF\x00\x01\x00\x00"s, "font/woff"},
        {"wOF2\x00\x01\x00\x00"s, "font/woff2"},
        {std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
        {"\x1F\x8B\x08\x00\x00\x00"s, "application/x-gzip"},
        {"PK\x03\x04\x14\x00"s, "application/zip"},
        {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
        {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
        {"hello, world\n", text},
        {"\x00\x01\x02"s, binary},
    };
    for (const auto& c : cases) EXPECT_EQ(http::sniffContentType(c.data), c.type) << c.data;
}

// A near miss drops to the fallback its bytes call for: GIF88a is all printable and becomes text,
// while the WEBPXX row holds NULs and becomes binary. The cut ftyp row keeps 19 bytes of a box
// that declares 20, and the last row puts its doc type at offset 44.
TEST(Sniff, EdgeCases) {
    struct Case {
        std::string data;
        const char* type;
        const char* why;
    } cases[] = {
        {"", text, "empty data is text"},
        {" \t\r\n\x0C<html>", html, "whitespace before markup is skipped"},
        {"\x0B<html>", binary, "vertical tab is no whitespace, and a binary byte"},
        {"<HtMl>", html, "tags match in any case"},
        {"<html", text, "a tag needs a terminating byte"},
        {"<html\n", text, "only a space or '>' terminates a tag"},
        {"<bold>", text, "a tag is a whole name"},
        {"<!--x", text, "comment start needs a terminating byte too"},
        {"<?XML version", text, "the xml prefix is case-sensitive"},
        {" %PDF-1.7", text, "signatures other than markup are not moved by whitespace"},
        {"\xFE\xFF", text, "a byte-order mark counts only with four bytes"},
        {"\xEF\xBB\xBF", text, "a UTF-8 byte-order mark counts only with four bytes"},
        {"GIF88a", text, "not a GIF version"},
        {"RIFF\x24\x00\x00\x00WEBPXX"s, binary, "webp needs VP after WEBP"},
        {"Rar \x1A\x07\x00"s, binary, "the RAR magic has '!' not ' '"},
        {"OggS\x01"s, binary, "Ogg needs a NUL after OggS"},
        {"MThd\x00\x00\x00\x07"s, binary, "MIDI header length must be 6"},
        {std::string(33, 'x') + "LP", text, "the font object magic sits at offset 34"},
        {"text with \x1B escape and \x0C" " form feed\r\n", text, "ESC and FF are text bytes"},
        {"\xC3\xA9t\xC3\xA9", text, "UTF-8 is text"},
        {ftypBox("isom", "avc1"), binary, "no mp4 brand"},
        {ftypBox("isom", "mp41").substr(0, 19), binary, "the ftyp box is longer than the data"},
        {"\x00\x00\x00\x0E" "ftypmp42\x00\x00"s, binary, "box size not a multiple of 4"},
        {"\x00\x00\x00\x0C" "moovmp42\x00\x00\x00\x00"s, binary, "a well-sized first box that is not ftyp"},
        {ebml("\x42\x82\x88matroska"), binary, "another doc type"},
        {ebml("\x42\x82\x86\x00\x00webm"s), "video/webm", "doc type after zero padding"},
        {ebml("\x42\x82\x40\x04webm"), "video/webm", "a two-byte element size"},
        {"\x1A\x45\xDF\xA3"s + std::string(40, '\x01') + "\x42\x82\x84webm", binary,
         "doc type looked for only in the first 38 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::sniffContentType(c.data), c.type) << c.why;
}

// A NUL turns text into binary only where it is seen: as byte 513 it is ignored, as byte 512 it
// counts.
TEST(Sniff, LooksAtNoMoreThan512Bytes) {
    EXPECT_EQ(http::sniffContentType(std::string(512, 'a') + '\0'), text);
    EXPECT_EQ(http::sniffContentType(std::string(511, 'a') + '\0'), binary);
    // Skipped whitespace uses up the window too, so markup after 600 spaces is out of reach.
    EXPECT_EQ(http::sniffContentType(std::string(600, ' ') + "<html>"), text);
    // The tag fits but its terminating byte is the 513th.
    EXPECT_EQ(http::sniffContentType(std::string(507, ' ') + "<html>"), text);
    // Here the '>' is byte 512, the last one looked at.
    EXPECT_EQ(http::sniffContentType(std::string(506, ' ') + "<html>"), html);
}

}  // namespace
