#pragma once
// The extended-length form of long Windows paths. Pure text, so the native
// tests check it too; the Win32 file functions get their paths through it.
#include <cstddef>
#include <string>
#include <string_view>

namespace text {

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
