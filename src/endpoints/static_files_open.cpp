#include "endpoints/static_files_open.hpp"

#include "text/ascii.hpp"

namespace endpoints {

namespace {

constexpr std::string_view notFoundMessage = "404 page not found";

OpenedFile failure(int status, std::string_view message) {
    OpenedFile out;
    out.status = status;
    out.message = message;
    return out;
}

}  // namespace

int statusForOtherOpenFailure(const std::string& fullPath) {
    // Top first, each part one element longer, ending at the first part
    // that decides. One buffer grows by what each step adds, so a path far
    // beyond the system's length limit costs no more than its own length:
    // the lookup of a part that long fails, and that decides too.
    std::string part;
    part.reserve(fullPath.size());
    for (std::size_t end = 0; end < fullPath.size();) {
        const std::size_t next = platform::leadingPartEnd(fullPath, end);
        part.append(fullPath, end, next - end);
        end = next;
        const platform::StatResult st = platform::statPath(part);
        if (st.error.error) return 500;
        // A file where a directory should be: the name cannot exist, whatever the open said.
        if (!st.info.isDirectory) return 404;
    }
    return 500;
}

OpenedFile openBelowRoot(const std::string& root, std::string_view name) {
    std::string_view relative = name;
    if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    if (isRefusedName(relative)) return failure(404, notFoundMessage);

    // joinPath turns "/" into the native separator; the name is clean and
    // holds no colon or backslash, so the result stays below root.
    const std::string fullPath = platform::joinPath(root, relative);
    platform::OpenResult opened = platform::openForServing(fullPath);
    if (!opened.file) {
        switch (opened.error.kind) {
        case platform::FileErrorKind::notFound:
            return failure(404, notFoundMessage);
        case platform::FileErrorKind::accessDenied:
            return failure(403, "403 Forbidden");
        case platform::FileErrorKind::other:
            break;
        }
        const int status = statusForOtherOpenFailure(fullPath);
        return failure(status, status == 404 ? notFoundMessage : std::string_view("500 Internal Server Error"));
    }

    auto info = opened.file->info();
    if (info.error) return failure(500, "500 Internal Server Error");
    OpenedFile out;
    out.file = std::move(opened.file);
    out.info = info.value;
    return out;
}

namespace {

using text::equalsIgnoreCase;

bool isReservedBaseName(std::string_view base) {
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (equalsIgnoreCase(base, name)) return true;
    }
    if (base.size() < 4) return false;
    const std::string_view head = base.substr(0, 3);
    if (!equalsIgnoreCase(head, "COM") && !equalsIgnoreCase(head, "LPT")) return false;
    const std::string_view number = base.substr(3);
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
