/*
 * Gathers a directory's entry names from one stream, which is closed after the loop on success and
 * failure alike.
 */
#include <dirent.h>
#include <fcntl.h>

#include <cerrno>

#include "platform/platform.hpp"
#include "platform/posix/system_error.hpp"

namespace platform {

Result<std::vector<std::string>> listDirectoryNames(const std::string& dir) {
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) return {{}, posix::fileError("list", dir, errno)};
    Result<std::vector<std::string>> result;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            // Replaces the names gathered so far: a failed listing returns none.
            if (errno != 0) result = {{}, posix::fileError("list", dir, errno)};
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        result.value.emplace_back(name);
    }
    ::closedir(stream);
    return result;
}

}  // namespace platform
