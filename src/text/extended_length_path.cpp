/*
 * Sorts a path by length, then by its kind of root, and puts the matching prefix before the
 * cleaned text.
 */
#include "text/extended_length_path.hpp"

#include "text/path.hpp"
#include "text/utf8.hpp"

namespace text {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isDriveAbsolute(std::string_view p) {
    return p.size() >= 3 && isAsciiLetter(p[0]) && p[1] == ':' && isSeparator(p[2]);
}

// "\\host\share...", but not "\\?\..." or "\\.\...", which are device paths.
bool isNetworkPath(std::string_view p) {
    if (p.size() < 3 || !isSeparator(p[0]) || !isSeparator(p[1]) || isSeparator(p[2])) return false;
    const bool device = (p[2] == '?' || p[2] == '.') && (p.size() == 3 || isSeparator(p[3]));
    return !device;
}

}  // namespace

std::string extendedLengthPath(std::string_view utf8) {
    // Counted in UTF-16 units, not bytes: 200 two-byte characters are 400 bytes but still a short
    // path.
    if (utf8ToUtf16(utf8).size() < extendedLengthFrom) return std::string(utf8);
    if (isDriveAbsolute(utf8)) return "\\\\?\\" + cleanWindowsPath(utf8);
    if (isNetworkPath(utf8)) return "\\\\?\\UNC\\" + cleanWindowsPath(utf8).substr(2);
    return std::string(utf8);
}

}  // namespace text
