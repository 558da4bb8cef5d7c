/*
 * Opens files and directories for reading and reports their status. openForServing takes a checked
 * descriptor from openRegular and hands it, with the status from the open, to a PosixFile that
 * owns it from then on. Reads, seeks and listings work on that open file, so they stay with it
 * even if the path is renamed meanwhile. statPath answers by path, without opening anything.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.hpp"
#include "platform/posix/regular_open.hpp"
#include "platform/posix/system_error.hpp"

namespace platform {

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

// The destructor closes fd_, so copying is deleted: two owners would close the same number twice.
// path_ only serves error messages.
class PosixFile final : public ReadableFile {
public:
    PosixFile(int fd, std::string path, const struct stat& st) : fd_(fd), path_(std::move(path)), info_(infoOf(st)) {}
    ~PosixFile() override { ::close(fd_); }
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    // Taken at the open; a second status query would only cost a call.
    Result<FileInfo> info() override { return {info_, {}}; }

    // May return fewer bytes than size; 0 for a nonzero size means the end of the file.
    Result<std::size_t> read(char* data, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::read(fd_, data, size);
            if (n >= 0) return {static_cast<std::size_t>(n), {}};
            if (errno != EINTR) return {0, posix::fileError("read", path_, errno)};
        }
    }

    Error seek(std::int64_t offset) override {
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return posix::fileError("seek", path_, errno);
        return {};
    }

    Result<std::vector<Entry>> listDirectory() override {
        // The stream gets its own descriptor, since closedir closes it.
        const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return {{}, posix::fileError("readdir", path_, errno)};
        DIR* dir = ::fdopendir(copy);
        if (dir == nullptr) {
            const int err = errno;
            ::close(copy);
            return {{}, posix::fileError("readdir", path_, err)};
        }
        ::rewinddir(dir);  // the copy shares its position with any earlier listing
        std::vector<Entry> entries;
        Error error;
        for (;;) {
            // readdir returns null both at the end and on failure; only an errno cleared
            // beforehand tells them apart.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) error = posix::fileError("readdir", path_, errno);
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            bool isDirectory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
                // The kind of a link is its target's, as a later open sees it.
                struct stat st;
                // A link whose target cannot be reached fails here and is listed as a
                // non-directory.
                isDirectory = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            entries.push_back({std::string(name), isDirectory});
        }
        ::closedir(dir);
        // A listing that fails midway is dropped whole, never returned as if complete.
        if (error) return {{}, std::move(error)};
        return {std::move(entries), {}};
    }

private:
    int fd_;
    std::string path_;
    FileInfo info_;
};

}  // namespace

OpenResult openForServing(const std::string& path) {
    const posix::RegularOpen opened = posix::openRegular(path, O_RDONLY);
    if (opened.fd < 0) {
        // With notRegular set, no call failed and err is still 0, so there is no errno to
        // classify.
        const FileErrorKind kind = opened.notRegular ? FileErrorKind::other : posix::kindOf(opened.err);
        return {nullptr, {posix::openError(path, opened), kind}};
    }
    return {std::make_unique<PosixFile>(opened.fd, path, opened.st), {}};
}

StatResult statPath(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, because building the message may change errno and both the text and the
        // kind need it.
        const int err = errno;
        return {{}, {posix::fileError("stat", path, err), posix::kindOf(err)}};
    }
    return {infoOf(st), {}};
}

}  // namespace platform
