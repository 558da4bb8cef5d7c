#pragma once
// Lexical path rules for both path styles. Nothing here touches the file
// system, so both styles are testable on every target.
#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The temporary directory as the system reports it, minus one trailing
// backslash; a drive root such as C:\ stays whole, since C: alone would mean
// the drive's current directory.
std::u16string trimTempDir(std::u16string dir);

// Windows style: '/' and '\' both separate, the result uses '\'. Runs of
// separators collapse (except the two that open a network path), "." goes,
// "x\.." goes, and a trailing separator goes unless it is the root.
// A path that cleans away entirely becomes ".".
std::string cleanWindowsPath(std::string_view path);
// Joins with one backslash and cleans; empty parts are skipped, so two empty
// parts give "". A bare drive "C:" joins without a separator: C:x stays
// relative to that drive's current directory.
std::string joinWindowsPath(std::string_view a, std::string_view b);
// The path without its last element, cleaned; "." when nothing is left.
std::string windowsDirectoryOf(std::string_view path);
// The length of the root a Windows path starts with: "C:\" (or "C:" for a
// drive-relative path), "\\host\share\", "\", or 0 for a relative path.
std::size_t windowsRootLength(std::string_view path);

// The same rules for '/'-separated paths.
std::string cleanSlashPath(std::string_view path);
// cleanSlashPath for a path taken as rooted whether or not it starts with
// '/', as URL paths are: ".." at the root stays there, "" becomes "/".
std::string cleanRootedSlashPath(std::string_view path);
std::string joinSlashPath(std::string_view a, std::string_view b);
std::string slashDirectoryOf(std::string_view path);

// The shortest path, in UTF-16 units, that the plain Win32 file functions
// may refuse when the system's long-path setting is off: CreateDirectoryW
// stops at MAX_PATH - 12 (room for an 8.3 name), the others at MAX_PATH.
constexpr std::size_t extendedLengthFrom = 248;

// An absolute path of extendedLengthFrom units or more in its "\\?\C:\..."
// or "\\?\UNC\host\share\..." form, which has no length limit. The system
// takes that form literally, so it is cleaned first as it would otherwise
// be: '/' becomes '\', runs of separators collapse, "." and ".." go.
// Shorter paths, relative ones ("a\b", "\a", "C:a") and paths already in
// a device form ("\\?\", "\\.\") come back as they are.
std::string extendedLengthPath(std::string_view utf8);

}  // namespace text
