#include "endpoints/static_files_open.hpp"

#include "endpoints/static_files_names.hpp"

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

}  // namespace endpoints
