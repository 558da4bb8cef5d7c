// Paths, directories, the IPC file operations and files for serving.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/bounded_read.hpp"
#include "platform/platform.hpp"
#include "platform/posix/errors.hpp"
#include "platform/posix/unique_fd.hpp"
#include "text/path.hpp"

namespace platform {

// ---- paths -------------------------------------------------------------

std::string tempDir() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return "/tmp";
}

Result<std::string> executablePath() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {{}, Error("readlink /proc/self/exe: " + posix::reason(errno))};
        // A result that fills the buffer may have been cut short.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return {std::move(buffer), {}};
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string joinPath(std::string_view a, std::string_view b) { return text::joinSlashPath(a, b); }

std::string directoryOf(std::string_view path) { return text::slashDirectoryOf(path); }

std::size_t leadingPartEnd(std::string_view path, std::size_t previousEnd) {
    if (previousEnd == 0 && !path.empty() && path[0] == '/') return 1;
    std::size_t end = previousEnd;
    while (end < path.size() && path[end] == '/') ++end;
    while (end < path.size() && path[end] != '/') ++end;
    return end;
}

// ---- directories -------------------------------------------------------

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

// ---- opening -----------------------------------------------------------
// Opening that cannot block on a FIFO or device: the one way every file the
// helper reads or writes is opened.

namespace posix {
namespace {

struct RegularOpen {
    UniqueFd fd;
    int err = 0;              // errno of the failed call when fd is empty
    bool notRegular = false;  // opened, but neither a regular file nor a directory
    struct stat st {};
};

// Opens with O_NONBLOCK added, so a FIFO or device at the path cannot hold
// the thread, then keeps the descriptor only for a regular file or a
// directory. The flag stays: Linux ignores it for both, and clearing it
// would cost two calls on every request. O_CLOEXEC is always added.
RegularOpen openRegular(const std::string& path, int flags, mode_t mode = 0) {
    RegularOpen out;
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) {
        out.err = errno;
        return out;
    }
    if (::fstat(fd.get(), &out.st) != 0) {
        out.err = errno;
        return out;
    }
    if (!S_ISREG(out.st.st_mode) && !S_ISDIR(out.st.st_mode)) {
        out.notRegular = true;
        return out;
    }
    out.fd = std::move(fd);
    return out;
}

// "open path: not a regular file", or the system's reason for err.
Error openError(const std::string& path, const RegularOpen& opened) {
    if (opened.notRegular) return Error("open " + path + ": not a regular file");
    return fileError("open", path, opened.err);
}

// One read(2), tried again when a signal cut it short.
Result<std::size_t> readSome(int fd, char* data, std::size_t size, const std::string& path) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0) return {static_cast<std::size_t>(n), {}};
        if (errno != EINTR) return {0, fileError("read", path, errno)};
    }
}

// Calls onEntry(entry) for each entry of an open directory stream but "."
// and ".."; 0 at the end, or the errno of a failed readdir.
template <class OnEntry>
int forEachEntry(DIR* dir, OnEntry onEntry) {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) return errno;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") onEntry(*entry);
    }
}

}  // namespace
}  // namespace posix

// ---- IPC file operations -----------------------------------------------

Error writeWholeFile(const std::string& path, std::string_view bytes, unsigned permissions) {
    // No O_TRUNC and no replacement: the file is emptied in place and keeps
    // its identity for a reader that holds it open. O_NOFOLLOW: a link
    // planted in the directory must not redirect the write elsewhere.
    posix::RegularOpen opened =
        posix::openRegular(path, O_WRONLY | O_CREAT | O_NOFOLLOW, static_cast<mode_t>(permissions));
    if (!opened.fd) {
        struct stat st;
        if (opened.err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return Error("open " + path + ": a symbolic link, not followed");
        }
        return posix::openError(path, opened);
    }
    const int fd = opened.fd.get();
    if (::ftruncate(fd, 0) != 0) return posix::fileError("truncate", path, errno);
    Error result;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = posix::fileError("write", path, errno);
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (!opened.fd.closeNow() && !result) result = posix::fileError("close", path, errno);
    return result;
}

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
    const posix::RegularOpen opened = posix::openRegular(path, O_RDONLY);
    if (!opened.fd) return {{}, posix::openError(path, opened)};
    const int fd = opened.fd.get();
    const struct stat& st = opened.st;
    // A directory's size says nothing about its bytes: its read fails below.
    const auto size = static_cast<std::size_t>(S_ISREG(st.st_mode) && st.st_size > 0 ? st.st_size : 0);
    return readBounded(path, size, maxBytes,
                       [&](char* data, std::size_t room) { return posix::readSome(fd, data, room, path); });
}

Error replacingRename(const std::string& oldPath, const std::string& newPath) {
    if (std::rename(oldPath.c_str(), newPath.c_str()) != 0) {
        const int err = errno;
        return posix::fileError("rename", oldPath + " " + newPath, err);
    }
    return {};
}

Error removePath(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return {};
    const int unlinkError = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    const int rmdirError = errno;
    // Systems disagree on what unlink says about a directory, but rmdir of a
    // non-directory always says ENOTDIR: then unlink's reason is the real one.
    return posix::fileError("remove", path, rmdirError == ENOTDIR ? unlinkError : rmdirError);
}

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// ---- files for serving -------------------------------------------------

namespace {

FileInfo infoOf(const struct stat& st) {
    FileInfo info;
    info.isDirectory = S_ISDIR(st.st_mode);
    info.size = static_cast<std::int64_t>(st.st_size);
    info.hasModTime = true;
    info.modSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    info.modNanos = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
    return info;
}

class PosixFile final : public ReadableFile {
public:
    PosixFile(posix::UniqueFd fd, std::string path, const struct stat& st)
        : fd_(std::move(fd)), path_(std::move(path)), info_(infoOf(st)) {}

    // Taken at the open; a second status query would only cost a call.
    Result<FileInfo> info() override { return {info_, {}}; }

    Result<std::size_t> readAt(std::int64_t offset, char* data, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::pread(fd_.get(), data, size, static_cast<off_t>(offset));
            if (n >= 0) return {static_cast<std::size_t>(n), {}};
            if (errno != EINTR) return {0, posix::fileError("read", path_, errno)};
        }
    }

    Result<std::vector<Entry>> listDirectory() override {
        // The stream gets its own descriptor, since closing the stream closes it.
        posix::UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy) return {{}, posix::fileError("readdir", path_, errno)};
        const posix::UniqueDir dir(::fdopendir(copy.get()));
        if (!dir) return {{}, posix::fileError("readdir", path_, errno)};
        copy.release();  // the stream owns it now
        ::rewinddir(dir.get());  // the copy shares its position with any earlier listing
        std::vector<Entry> entries;
        const int err = posix::forEachEntry(dir.get(), [&](const dirent& entry) {
            bool isDirectory = entry.d_type == DT_DIR;
            if (entry.d_type == DT_UNKNOWN || entry.d_type == DT_LNK) {
                // The kind of a link is its target's, as a later open sees it.
                struct stat st;
                isDirectory = ::fstatat(::dirfd(dir.get()), entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            entries.push_back({entry.d_name, isDirectory});
        });
        if (err != 0) return {{}, posix::fileError("readdir", path_, err)};
        return {std::move(entries), {}};
    }

    std::uintptr_t nativeHandle() const override { return static_cast<std::uintptr_t>(fd_.get()); }
    const std::string& path() const override { return path_; }

private:
    posix::UniqueFd fd_;
    std::string path_;
    FileInfo info_;
};

}  // namespace

OpenResult openForServing(const std::string& path) {
    posix::RegularOpen opened = posix::openRegular(path, O_RDONLY);
    if (!opened.fd) {
        const FileErrorKind kind = opened.notRegular ? FileErrorKind::other : posix::kindOf(opened.err);
        return {nullptr, {posix::openError(path, opened), kind}};
    }
    return {std::make_unique<PosixFile>(std::move(opened.fd), path, opened.st), {}};
}

StatResult statPath(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        return {{}, {posix::fileError("stat", path, err), posix::kindOf(err)}};
    }
    return {infoOf(st), {}};
}

// ---- directory names ---------------------------------------------------

Result<std::vector<std::string>> listDirectoryNames(const std::string& dir) {
    const posix::UniqueDir stream(::opendir(dir.c_str()));
    if (!stream) return {{}, posix::fileError("list", dir, errno)};
    std::vector<std::string> names;
    const int err = posix::forEachEntry(stream.get(), [&](const dirent& entry) { names.emplace_back(entry.d_name); });
    if (err != 0) return {{}, posix::fileError("list", dir, err)};
    return {std::move(names), {}};
}

}  // namespace platform
