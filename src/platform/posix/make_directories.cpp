#include <sys/stat.h>
#include <unistd.h>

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

// Why an existing entry at path cannot serve as a private directory, or
// nullptr when it can. lstat: a link is refused, whatever it points to.
const char* privateRefusal(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link, not a directory";
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != ::geteuid()) return "owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    return nullptr;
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

Error makePrivateDirectory(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        const std::string parent = rawParent(path);
        if (!parent.empty() && parent != path) {
            if (Error error = makeDirectories(parent)) return error;
        }
        // Someone else may make it first; the check below then judges theirs.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return posix::fileError("mkdir", path, errno);
        if (::lstat(path.c_str(), &st) != 0) return posix::fileError("mkdir", path, errno);
    }
    if (const char* refusal = privateRefusal(st)) return Error("mkdir " + path + ": " + refusal);
    return {};
}

}  // namespace platform
