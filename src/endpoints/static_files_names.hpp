#pragma once
// Which request names may be mapped to a file below the root.
#include <string>
#include <string_view>

namespace endpoints {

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
