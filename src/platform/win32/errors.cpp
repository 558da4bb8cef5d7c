/*
 * Turns Windows error codes into readable messages and into the few kinds that callers tell apart.
 */
#include "platform/win32/errors.hpp"

#include "platform/win32/wide.hpp"

namespace platform::win32 {

std::string reason(DWORD code) {
    wchar_t buffer[1024];
    // The size is in characters, not bytes. Inserts are ignored because no arguments are passed
    // for placeholders such as %1.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                  sizeof buffer / sizeof buffer[0], nullptr);
    // "Access is denied.\r\n" shrinks from 19 characters to 17, so the text can stand inside a
    // longer message.
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' ' ||
                          buffer[length - 1] == L'\t')) {
        --length;
    }
    // Reached when the lookup failed or the message held nothing but white space.
    if (length == 0) return "Windows error " + std::to_string(code);
    return narrow(std::wstring_view(buffer, length));
}

Error fileError(std::string_view op, std::string_view path, DWORD code) {
    std::string message(op);
    message += ' ';
    message += path;
    message += ": ";
    message += reason(code);
    return Error(std::move(message));
}

// Codes not listed, a sharing violation for example, come out as other.
FileErrorKind kindOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
            return FileErrorKind::notFound;
        case ERROR_ACCESS_DENIED:
            return FileErrorKind::accessDenied;
        default:
            return FileErrorKind::other;
    }
}

}  // namespace platform::win32
