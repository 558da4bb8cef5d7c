// Lexical path cleaning, both styles: the input is one path, or two paths
// split at the first NUL for the joins.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "text/path.hpp"

namespace {

// Holds the path functions against a small reading of paths of its own: windowsKind sorts a path
// by where it starts, and windowsElements splits what follows the root. The entry point cleans the
// whole input in both styles, passes each result to the checker for that style, and compares where
// the path started before and after. Directory results go through the same checkers, and the
// Windows root length is compared with windowsKind. An input with a NUL goes on to the joins,
// whose non-empty cases end in those checkers too.
bool isSep(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where a path starts from; cleaning must never move a path to another kind.
enum class Kind { relative, rooted, driveRelative, driveAbsolute, network };

const char* kindName(Kind k) {
    switch (k) {
        case Kind::relative: return "relative";
        case Kind::rooted: return "rooted";
        case Kind::driveRelative: return "drive-relative";
        case Kind::driveAbsolute: return "drive-absolute";
        case Kind::network: return "network";
    }
    return "?";
}

// The order of the tests matters: a drive letter first, then exactly two leading separators, then
// any leading separator. So "C:" and "C:a" are drive-relative, "C:/a" is drive-absolute, "\\a" is
// network, but "\\" and "\\\a" are only rooted. An empty path is relative.
Kind windowsKind(std::string_view p) {
    if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') {
        return p.size() > 2 && isSep(p[2]) ? Kind::driveAbsolute : Kind::driveRelative;
    }
    if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) return Kind::network;
    if (!p.empty() && isSep(p[0])) return Kind::rooted;
    return Kind::relative;
}

// The elements after the volume and the root separator.
std::vector<std::string_view> windowsElements(std::string_view p) {
    // Expects a cleaned path, since only backslashes split it below. The views returned point into
    // the caller's text and must not outlive it.
    const Kind kind = windowsKind(p);
    if (kind == Kind::driveAbsolute || kind == Kind::driveRelative) {
        p.remove_prefix(2);
    } else if (kind == Kind::network) {
        p.remove_prefix(2);
        // For "\\host\share\a\b" the first round leaves "share\a\b" and the second "\a\b". The
        // separator after the share stays, to be dropped as the root below, which leaves "a" and
        // "b".
        for (int part = 0; part < 2 && !p.empty(); ++part) {  // host, then share
            const std::size_t end = p.find('\\');
            p.remove_prefix(end == std::string_view::npos ? p.size() : end);
            if (part == 0 && !p.empty()) p.remove_prefix(1);
        }
    }
    if (!p.empty() && p[0] == '\\') p.remove_prefix(1);
    std::vector<std::string_view> out;
    // A bare root such as "C:\" has no elements. Without this return the loop would add one empty
    // element, and checkWindowsClean would refuse the path.
    if (p.empty()) return out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = p.find('\\', start);
        // A trailing separator gives an empty last element: "a\" yields "a" and "", so the caller
        // can see it.
        out.push_back(p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// A cleaned path: no "." (unless it is the whole path, or the ".\" that keeps
// a relative first element with a colon from reading as a drive), no empty
// element, ".." only leading and only where there is no root to stop at.
// `call` names the call and its input for the report.
void checkWindowsClean(const std::string& call, const std::string& out) {
    const std::string context = call + " gave " + fuzz::shown(out);
    CHECK(!out.empty(), context);
    // This also makes the split below complete, because windowsElements does not split at a slash.
    CHECK(out.find('/') == std::string::npos, context);
    CHECK(text::cleanWindowsPath(out) == out, context + ", which cleans again to " +
                                                  fuzz::shown(text::cleanWindowsPath(out)));
    // The loop refuses a "." element, so the one path that may consist of it leaves first.
    if (out == ".") return;
    const Kind kind = windowsKind(out);
    // Drive-relative is left out: "C:..\a" has no root to stop at, so its ".." may stay.
    const bool rooted = kind == Kind::rooted || kind == Kind::driveAbsolute || kind == Kind::network;
    bool leading = true;
    const auto elements = windowsElements(out);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const std::string_view e = elements[i];
        // In ".\C:x" the "." is allowed, because "C:x" alone would be drive-relative. In ".\a" it
        // guards nothing and fails the check below.
        const bool guardsColon = i == 0 && e == "." && kind == Kind::relative && elements.size() > 1 &&
                                 elements[1].find(':') != std::string_view::npos;
        if (guardsColon) continue;
        CHECK(!e.empty() && e != ".", context);
        if (e == "..") {
            CHECK(leading && !rooted, context);
        } else {
            leading = false;
        }
    }
}

void checkSlashClean(const std::string& call, const std::string& out) {
    const std::string context = call + " gave " + fuzz::shown(out);
    CHECK(!out.empty(), context);
    CHECK(text::cleanSlashPath(out) == out, context);
    // "/" has to leave here, since its empty body would count as one empty element.
    if (out == "." || out == "/") return;
    const bool rooted = out[0] == '/';
    std::string_view body(out);
    if (rooted) body.remove_prefix(1);
    bool leading = true;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing slash is caught: for "a/" the second round starts
    // at 2, the size of the body, and finds an empty element.
    while (start <= body.size()) {
        std::size_t end = body.find('/', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view e = body.substr(start, end - start);
        CHECK(!e.empty() && e != ".", context);
        if (e == "..") {
            CHECK(leading && !rooted, context);
        } else {
            leading = false;
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string of = " of " + fuzz::shown(input);

    const std::string windows = text::cleanWindowsPath(input);
    checkWindowsClean("cleanWindowsPath" + of, windows);
    // Both sides use this file's own windowsKind, so the cleaner is not judged by its own idea of
    // a root.
    CHECK(windowsKind(windows) == windowsKind(input),
          "cleanWindowsPath turned the " + std::string(kindName(windowsKind(input))) + " path " +
              fuzz::shown(input) + " into the " + kindName(windowsKind(windows)) + " path " + fuzz::shown(windows));
    checkWindowsClean("windowsDirectoryOf" + of, text::windowsDirectoryOf(input));

    // The root is a prefix that is its own whole root, and only a relative
    // path has none.
    const std::size_t root = text::windowsRootLength(input);
    CHECK(root <= input.size() && text::windowsRootLength(input.substr(0, root)) == root,
          "windowsRootLength" + of + " gave " + std::to_string(root));
    // A drive without a separator counts as a root here: "C:a" is drive-relative, so its root
    // length must not be zero.
    CHECK((root == 0) == (windowsKind(input) == Kind::relative),
          "windowsRootLength" + of + " gave " + std::to_string(root) + " for a " + kindName(windowsKind(input)) + " path");

    const std::string slash = text::cleanSlashPath(input);
    checkSlashClean("cleanSlashPath" + of, slash);
    CHECK((slash[0] == '/') == input.starts_with('/'),
          "cleanSlashPath of " + fuzz::shown(input) + " gave " + fuzz::shown(slash));
    checkSlashClean("slashDirectoryOf" + of, text::slashDirectoryOf(input));

    // Joins: a rooted first part keeps the result rooted.
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) return 0;
    const std::string_view a = input.substr(0, nul);
    // Only the first NUL splits, so the second part may hold more of them.
    const std::string_view b = input.substr(nul + 1);
    const std::string shownParts = fuzz::shown(a) + " and " + fuzz::shown(b);

    const std::string wj = text::joinWindowsPath(a, b);
    // Two empty parts must join to nothing, not to ".", and checkWindowsClean would refuse the
    // empty result.
    if (a.empty() && b.empty()) {
        CHECK(wj.empty(), "joinWindowsPath of two empty parts gave " + fuzz::shown(wj));
    } else {
        checkWindowsClean("joinWindowsPath of " + shownParts, wj);
        const Kind ka = windowsKind(a);
        // A relative or drive-relative first part sets no kind for the result; only its clean form
        // is checked.
        if (ka == Kind::rooted || ka == Kind::driveAbsolute || ka == Kind::network) {
            CHECK(windowsKind(wj) == ka,
                  "joinWindowsPath of " + shownParts + " left the " + kindName(ka) + " first part: " + fuzz::shown(wj));
        }
    }

    const std::string sj = text::joinSlashPath(a, b);
    if (a.empty() && b.empty()) {
        CHECK(sj.empty(), "joinSlashPath of two empty parts gave " + fuzz::shown(sj));
    } else {
        checkSlashClean("joinSlashPath of " + shownParts, sj);
        if (a.starts_with('/')) CHECK(sj.starts_with('/'), "joinSlashPath of " + shownParts + " gave " + fuzz::shown(sj));
    }
    return 0;
}
