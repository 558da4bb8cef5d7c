#pragma once
// The only interface to the operating system. Two implementations exist,
// platform/posix/*.cpp and platform/win32/*.cpp; CMake picks one. Each
// section names the file that implements it, the same on both sides.
// All paths are UTF-8 texts; the Windows side converts them to UTF-16.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/error.hpp"

namespace platform {

using text::Error;
using text::Result;

// ---- paths: files.cpp --------------------------------------------------

// The user's temporary directory, after the platform's trimming rule.
std::string tempDir();
// Full path of the running executable, links not resolved.
Result<std::string> executablePath();
// Joins path parts with the native separator and cleans the result lexically.
std::string joinPath(std::string_view a, std::string_view b);
// The directory part of a path (without its last element), cleaned.
std::string directoryOf(std::string_view path);
// Walks the leading parts of a path, top first, without copying it: given
// where the previous part ended (0 to begin), returns where the next one
// ends, so path.substr(0, end) is that part. The first is the root ("/",
// "C:\", "\\host\share\") of a rooted path, else the first element;
// each later one adds an element. Only call it while previousEnd < size.
std::size_t leadingPartEnd(std::string_view path, std::size_t previousEnd);
// Creates a directory with its missing parents (mode 0755 where it applies).
Error makeDirectories(const std::string& path);
// Creates a directory only this user may enter (mode 0700), its missing
// parents as makeDirectories does. On POSIX an existing one is refused
// unless it is a real directory (not a link) owned by this user and not
// writable by group or others, so nobody else can plant files in it.
// Windows has no such rule here: plain makeDirectories.
Error makePrivateDirectory(const std::string& path);

// ---- process: process.cpp ----------------------------------------------

// The command-line arguments as UTF-8, the program name first (Windows reads
// the UTF-16 command line; POSIX takes argv as it is).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Called first thing in main. POSIX ignores SIGPIPE, so a closed pipe or
// socket never ends the process.
void initProcess();

std::int64_t processId();
// Processors this process may run on (its affinity), at least 1.
unsigned usableProcessorCount();
// Fills the buffer from the system's secure random generator.
Error secureRandom(unsigned char* data, std::size_t size);

// Local date and time to the second, "2006/01/02 15:04:05", for the HTTP
// server's own lines.
std::string localDateTime();

// ---- network: network.cpp ----------------------------------------------

// Sets the listening socket's address-reuse option before bind: SO_REUSEADDR
// on POSIX; SO_EXCLUSIVEADDRUSE on Windows, where SO_REUSEADDR would let a
// second process bind the same port.
Error prepareListeningSocket(std::uintptr_t nativeSocket);

// ---- standard error: console.cpp ---------------------------------------

// Writes one whole line (or any text) to standard error under the single
// standard-error lock. Failures are ignored; a closed pipe never ends the process.
void writeStderr(std::string_view bytes);

// ---- IPC file operations: files.cpp ------------------------------------
// Error texts: "op path: reason" ("rename old new: reason" for a rename).

// Opens without truncating, empties the file in place, writes everything.
// POSIX: a link at the path is not followed, and only a regular file is
// written (a FIFO would block the writer).
Error writeWholeFile(const std::string& path, std::string_view bytes, unsigned permissions = 0644);
// Reads a regular file to its end in one buffer sized from the open file.
// A directory fails at the read; anything else that is not a regular file
// (FIFO, device, socket) is refused at the open without blocking, and so is
// a file of more than maxBytes.
Result<std::string> readWholeFile(const std::string& path,
                                  std::size_t maxBytes = std::numeric_limits<std::size_t>::max());
// Renames old over new, replacing new.
Error replacingRename(const std::string& oldPath, const std::string& newPath);
// Removes a file, else an empty directory.
Error removePath(const std::string& path);
// True when the status query of the path succeeds (links followed).
bool pathExists(const std::string& path);
// The names of a directory's entries (no "." or ".."), in no particular
// order. Error text: "list dir: reason".
Result<std::vector<std::string>> listDirectoryNames(const std::string& dir);

// ---- files for serving: files.cpp --------------------------------------

struct FileInfo {
    bool isDirectory = false;
    std::int64_t size = 0;
    // Last write time as Unix seconds and nanoseconds; hasModTime false when unset.
    bool hasModTime = false;
    std::int64_t modSeconds = 0;
    std::int32_t modNanos = 0;
};

// What kind of failure an open or stat met, for the static file handler.
enum class FileErrorKind { notFound, accessDenied, other };

struct FileError {
    Error error;
    FileErrorKind kind = FileErrorKind::other;
};

// A file or directory opened read-only for serving.
class ReadableFile {
public:
    virtual ~ReadableFile() = default;
    // The file's status as it was when it was opened.
    virtual Result<FileInfo> info() = 0;
    // Reads up to size bytes from offset; 0 at or past the end of the file.
    // The file has no position of its own: each read names where it reads,
    // so that nothing depends on where an earlier read or a send left off.
    virtual Result<std::size_t> readAt(std::int64_t offset, char* data, std::size_t size) = 0;
    // Names of the directory's entries (no "." or ".."), with their kind.
    struct Entry {
        std::string name;
        bool isDirectory = false;
    };
    virtual Result<std::vector<Entry>> listDirectory() = 0;
    // The descriptor (HANDLE) and the path, for sending without copies.
    virtual std::uintptr_t nativeHandle() const = 0;
    virtual const std::string& path() const = 0;
};

struct [[nodiscard]] OpenResult {
    std::unique_ptr<ReadableFile> file;
    FileError error;
};

// Opens without blocking; only a regular file or a directory is kept, and
// anything else fails with kind other.
OpenResult openForServing(const std::string& path);
// Status query of a path (links followed), for the leading-parts rule.
struct [[nodiscard]] StatResult {
    FileInfo info;
    FileError error;
};
StatResult statPath(const std::string& path);

// ---- media types: media_types.cpp --------------------------------------

// Content types the operating system registers, by lower-case extension with
// its dot (".js"). Raw values: the caller validates and completes them.
std::vector<std::pair<std::string, std::string>> registeredMediaTypes();

// ---- resource limits: process.cpp --------------------------------------

// Raises the soft limit on open descriptors to the hard one (POSIX), so
// that many connections leave room for the IPC files. Windows has no such
// limit: nothing to do.
Error raiseOpenFileLimit();
// The soft limit on open descriptors in force; the largest value where
// there is none.
std::uint64_t openFileLimit();

}  // namespace platform
