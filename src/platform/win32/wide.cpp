/*
 * Leaves the transcoding to utf8ToUtf16 and utf16ToUtf8 and only changes the string type.
 */
#include "platform/win32/wide.hpp"

#include "text/path.hpp"
#include "text/utf8.hpp"

namespace platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

std::wstring widen(std::string_view utf8) {
    const std::u16string units = text::utf8ToUtf16(utf8);
    // std::u16string and std::wstring are distinct types, so the units are copied across, each
    // keeping its value.
    return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view wide) {
    return text::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::wstring widenPath(std::string_view utf8) { return widen(text::extendedLengthPath(utf8)); }

}  // namespace platform::win32
