/*
 * Decides by name alone which request names may become file paths, and picks the last element of a
 * path. A name is first searched for forbidden bytes, then split at its slashes so that a device
 * name is found in the middle of the path as well as at its end. The device test cuts an element
 * down to its base name and compares that without regard to ASCII case.
 */
#include "endpoints/static_files_names.hpp"
#include "text/ascii.hpp"

namespace endpoints {

namespace {

using text::toUpperAscii;

bool equalsUpper(std::string_view s, std::string_view upper) {
    if (s.size() != upper.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (toUpperAscii(s[i]) != upper[i]) return false;
    }
    return true;
}

bool isReservedBaseName(std::string_view base) {
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (equalsUpper(base, name)) return true;
    }
    if (base.size() < 4) return false;
    const std::string_view head = base.substr(0, 3);
    if (!equalsUpper(head, "COM") && !equalsUpper(head, "LPT")) return false;
    const std::string_view number = base.substr(3);
    // A single digit counts from 1 to 9, so "COM1" is reserved while "COM0" and "COM10" are not.
    if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
    // Windows counts the superscript digits one to three (UTF-8) as port numbers too.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool isReservedDeviceName(std::string_view element) {
    // Windows ignores everything from the first "." or ":" and trailing blanks.
    std::string_view base = element.substr(0, element.find_first_of(".:"));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    return isReservedBaseName(base);
}

bool isRefusedName(std::string_view name) {
    // The length 3 is spelled out because the literal holds a NUL, at which a view made from the
    // pointer alone would end.
    if (name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return true;
    while (true) {
        const auto slash = name.find('/');
        if (isReservedDeviceName(name.substr(0, slash))) return true;
        if (slash == std::string_view::npos) return false;
        name.remove_prefix(slash + 1);
    }
}

std::string_view lastElement(std::string_view path) {
    if (path.empty()) return ".";
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace endpoints
