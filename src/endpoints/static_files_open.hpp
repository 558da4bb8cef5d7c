#pragma once
// Opening a request name below the root, with the HTTP answer for each failure.
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace endpoints {

struct OpenedFile {
    std::unique_ptr<platform::ReadableFile> file;
    platform::FileInfo info;
    int status = 0;  // on failure the error reply's status and message
    std::string message;
};

// Maps a cleaned name ("/a/b") below root and opens it read-only:
// refused names and missing files 404, denied access 403, anything else
// 404 when a leading part of the path is a plain file, else 500.
OpenedFile openBelowRoot(const std::string& root, std::string_view name);

// Which reply an open failure of other kind gets: 404 when, walking from the
// top of the full path down to the path itself, a plain file turns up
// before any lookup fails; otherwise 500. Walks the path once, stopping at
// the first part that decides.
int statusForOtherOpenFailure(const std::string& fullPath);

// ---- names that may reach the file system ----------------------------------

// A Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, COM/LPT with a
// superscript 1-3, CONIN$, CONOUT$), in any case, also with trailing blanks,
// an extension or a stream suffix ("nul.txt", "con .png", "com1:x").
bool isReservedDeviceName(std::string_view element);

// A cleaned name without its leading "/" that must not reach the file
// system: it holds a colon, a backslash or NUL, or a device name element.
bool isRefusedName(std::string_view name);

// The last element of a slash path, trailing "/" ignored; "" for a path of
// slashes only, "." for an empty path.
std::string_view lastElement(std::string_view path);

}  // namespace endpoints
