#include "text/path.hpp"

#include <vector>

#include "text/utf8.hpp"

namespace text {

namespace {

bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }
bool isSlash(char c) { return c == '/'; }
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isBareDrive(std::string_view p) { return p.size() == 2 && p[1] == ':' && isAsciiLetter(p[0]); }

bool isDriveAbsolute(std::string_view p) {
    return p.size() >= 3 && isAsciiLetter(p[0]) && p[1] == ':' && isWindowsSeparator(p[2]);
}

// "\\host\share...", but not "\\?\..." or "\\.\...", which are device paths.
bool isNetworkPath(std::string_view p) {
    if (p.size() < 3 || !isWindowsSeparator(p[0]) || !isWindowsSeparator(p[1]) || isWindowsSeparator(p[2])) return false;
    const bool device = (p[2] == '?' || p[2] == '.') && (p.size() == 3 || isWindowsSeparator(p[3]));
    return !device;
}

// True when cleaning would give the body back unchanged: the root, if
// any, one separator of the output kind; then elements joined by single
// such separators, none empty, "." or "..". Most paths are already clean
// (the router's, every join of a clean root and a clean name), and this
// look costs far less than taking them apart.
bool isAlreadyClean(std::string_view body, bool rooted, char separator, bool (*isSeparator)(char)) {
    if (rooted) {
        if (body.empty() || body[0] != separator) return false;
        body.remove_prefix(1);
        if (body.empty()) return true;
    } else if (body.empty()) {
        return true;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i < body.size() && !isSeparator(body[i])) continue;
        if (i < body.size() && body[i] != separator) return false;
        const std::string_view element = body.substr(start, i - start);
        if (element.empty() || element == "." || element == "..") return false;
        start = i + 1;
    }
    return true;
}

// Resolves "." and ".." and drops empty elements. Above a root ".." has
// nowhere to go and is dropped; a relative path has to keep it.
std::string cleanBody(std::string_view body, bool rooted, char separator, bool (*isSeparator)(char)) {
    if (isAlreadyClean(body, rooted, separator, isSeparator)) return std::string(body);
    // Room made once: paths are cleaned several times for every request.
    std::vector<std::string_view> kept;
    kept.reserve(8);
    std::size_t i = 0;
    while (i < body.size()) {
        while (i < body.size() && isSeparator(body[i])) ++i;
        const std::size_t start = i;
        while (i < body.size() && !isSeparator(body[i])) ++i;
        const std::string_view element = body.substr(start, i - start);
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
                continue;
            }
            if (rooted) continue;
        }
        kept.push_back(element);
    }
    std::string out;
    out.reserve(body.size() + 1);
    if (rooted) out += separator;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k > 0) out += separator;
        out += kept[k];
    }
    return out;
}

// The volume at the start of a Windows path: a drive "C:" or a network
// "\\host\share". Returns its length in the input and its normalized text.
struct Volume {
    std::size_t length = 0;
    std::string text;
};

Volume windowsVolume(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0])) return {2, std::string(p.substr(0, 2))};
    if (p.size() < 3 || !isWindowsSeparator(p[0]) || !isWindowsSeparator(p[1]) || isWindowsSeparator(p[2])) {
        return {};
    }
    std::size_t i = 2;
    while (i < p.size() && !isWindowsSeparator(p[i])) ++i;
    Volume volume{i, "\\\\" + std::string(p.substr(2, i - 2))};
    std::size_t j = i;
    while (j < p.size() && isWindowsSeparator(p[j])) ++j;
    if (j == p.size()) return volume;  // host without a share
    const std::size_t shareStart = j;
    while (j < p.size() && !isWindowsSeparator(p[j])) ++j;
    volume.length = j;
    volume.text += '\\';
    volume.text += p.substr(shareStart, j - shareStart);
    return volume;
}

}  // namespace

std::u16string trimTempDir(std::u16string dir) {
    if (dir.size() == 3 && dir[1] == u':' && dir[2] == u'\\') return dir;
    if (!dir.empty() && dir.back() == u'\\') dir.pop_back();
    return dir;
}

std::string cleanWindowsPath(std::string_view path) {
    const Volume volume = windowsVolume(path);
    const std::string_view rest = path.substr(volume.length);
    const bool rooted = !rest.empty() && isWindowsSeparator(rest[0]);
    std::string body = cleanBody(rest, rooted, '\\', isWindowsSeparator);
    // The volume was found before "." and ".." went, so a relative path may
    // now open with what reads as one: x\..\C:\y would become C:\y. A ".\"
    // in front keeps it relative, and cleaning it again gives the same.
    if (volume.length == 0 && !rooted && body.substr(0, body.find('\\')).find(':') != std::string::npos) {
        body.insert(0, ".\\");
    }
    std::string out = volume.text + body;
    if (out.empty()) return ".";
    return out;
}

std::string joinWindowsPath(std::string_view a, std::string_view b) {
    if (a.empty()) return b.empty() ? std::string() : cleanWindowsPath(b);
    if (b.empty()) return cleanWindowsPath(a);
    if (isBareDrive(a)) return cleanWindowsPath(std::string(a) + std::string(b));
    if (a.find_first_not_of("\\/") == std::string_view::npos) {
        // A root joined to "x" must not turn into the network path \\x.
        const std::size_t first = b.find_first_not_of("\\/");
        std::string rooted(1, '\\');
        if (first != std::string_view::npos) rooted.append(b.substr(first));
        return cleanWindowsPath(rooted);
    }
    return cleanWindowsPath(std::string(a) + '\\' + std::string(b));
}

std::string windowsDirectoryOf(std::string_view path) {
    const Volume volume = windowsVolume(path);
    const std::string_view rest = path.substr(volume.length);
    std::size_t last = rest.size();
    while (last > 0 && !isWindowsSeparator(rest[last - 1])) --last;
    if (last == 0) return volume.length == 0 ? "." : cleanWindowsPath(volume.text);
    return cleanWindowsPath(volume.text + std::string(rest.substr(0, last)));
}

std::size_t windowsRootLength(std::string_view path) {
    const std::size_t volume = windowsVolume(path).length;
    return volume + (volume < path.size() && isWindowsSeparator(path[volume]) ? 1 : 0);
}

std::string cleanSlashPath(std::string_view path) {
    const bool rooted = !path.empty() && path[0] == '/';
    std::string out = cleanBody(path, rooted, '/', isSlash);
    if (out.empty()) return ".";
    return out;
}

std::string cleanRootedSlashPath(std::string_view path) { return cleanBody(path, true, '/', isSlash); }

std::string joinSlashPath(std::string_view a, std::string_view b) {
    if (a.empty()) return b.empty() ? std::string() : cleanSlashPath(b);
    if (b.empty()) return cleanSlashPath(a);
    std::string joined;
    joined.reserve(a.size() + 1 + b.size());
    joined.append(a);
    joined += '/';
    joined.append(b);
    return cleanSlashPath(joined);
}

std::string slashDirectoryOf(std::string_view path) {
    const std::size_t last = path.rfind('/');
    if (last == std::string_view::npos) return ".";
    return cleanSlashPath(path.substr(0, last + 1));
}

std::string extendedLengthPath(std::string_view utf8) {
    if (utf8ToUtf16(utf8).size() < extendedLengthFrom) return std::string(utf8);
    if (isDriveAbsolute(utf8)) return "\\\\?\\" + cleanWindowsPath(utf8);
    if (isNetworkPath(utf8)) return "\\\\?\\UNC\\" + cleanWindowsPath(utf8).substr(2);
    return std::string(utf8);
}

}  // namespace text
