#include <sys/stat.h>

#include <cerrno>

#include "platform/platform.hpp"
#include "platform/posix/system_error.hpp"

namespace platform {

namespace {

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path with its last element cut off, as written: "a/../b" first makes
// "a/.." exist, which a lexical parent ("." here) would skip.
std::string rawParent(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    while (end > 0 && path[end - 1] != '/') --end;
    while (end > 1 && path[end - 1] == '/') --end;
    return path.substr(0, end);
}

}  // namespace

Error makeDirectories(const std::string& path) {
    if (isDirectory(path)) return {};
    const std::string parent = rawParent(path);
    if (!parent.empty() && parent != path) {
        if (Error error = makeDirectories(parent)) return error;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        const int err = errno;
        if (isDirectory(path)) return {};  // made meanwhile by someone else
        return posix::fileError("mkdir", path, err);
    }
    return {};
}

}  // namespace platform
