#pragma once
// Message formatting for the log: %s text, %d integer, %t bool, %v an error
// or actionExtras, %% a percent sign. The format is checked against the
// argument types at compile time, so a mismatch never reaches a log line.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "text/error.hpp"
#include "text/extras.hpp"

namespace logging {
namespace detail {

template <class T>
inline constexpr bool isLogInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t> && sizeof(T) <= 8;

// The one placeholder letter that takes an argument of type T, or 0 if none does.
template <class T>
consteval char verbFor() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) return 't';
    else if constexpr (isLogInteger<U>) return 'd';
    else if constexpr (std::is_convertible_v<const U&, std::string_view>) return 's';
    else if constexpr (std::is_same_v<U, text::Error> || std::is_same_v<U, text::actionExtras>) return 'v';
    else return '\0';
}

template <class... Args>
inline constexpr char verbsOf[] = {verbFor<Args>()..., '\0'};

// True when the placeholders of format take, in order, exactly the arguments
// whose letters are verbs.
constexpr bool formatMatches(std::string_view format, std::string_view verbs) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (++i == format.size()) return false;
        if (format[i] == '%') continue;
        if (next == verbs.size() || verbs[next] != format[i]) return false;
        ++next;
    }
    return next == verbs.size();
}

// Deliberately not constexpr: reaching it inside the consteval constructor
// below turns a mismatched format into a compile error that names it.
void formatDoesNotMatchArguments();

}  // namespace detail

template <class... Args>
class BasicFormatString {
public:
    template <class S>
        requires std::is_convertible_v<const S&, std::string_view>
    consteval BasicFormatString(const S& format) : text_(format) {
        if (!detail::formatMatches(text_, std::string_view(detail::verbsOf<Args...>, sizeof...(Args))))
            detail::formatDoesNotMatchArguments();
    }
    constexpr std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

// The arguments are deduced from the values alone, never from the format.
template <class... Args>
using FormatString = BasicFormatString<std::type_identity_t<Args>...>;

namespace detail {

using Arg = std::variant<std::string_view, std::int64_t, std::uint64_t, bool, const text::Error*, const text::actionExtras*>;

template <class T>
Arg makeArg(const T& value) {
    if constexpr (std::is_same_v<T, bool>) return value;
    else if constexpr (isLogInteger<T> && std::is_signed_v<T>) return static_cast<std::int64_t>(value);
    else if constexpr (isLogInteger<T>) return static_cast<std::uint64_t>(value);
    else if constexpr (std::is_convertible_v<const T&, std::string_view>) return std::string_view(value);
    else return &value;
}

void appendFormatted(std::string& out, std::string_view format, std::span<const Arg> args);

}  // namespace detail

// Appends bytes with every control byte written as an escape: \n, \r, \t,
// else \xHH; the UTF-8 of the C1 controls and of U+2028 and U+2029 as \uHHHH.
// Other bytes from 0x80 up are kept, so UTF-8 text passes unchanged.
void appendEscaped(std::string& out, std::string_view bytes);

// The message with each placeholder replaced; text from %s and %v is escaped
// so that no argument can start a line of its own or hide one.
template <class... Args>
std::string formatMessage(FormatString<Args...> format, const Args&... args) {
    const detail::Arg packed[sizeof...(Args) + 1] = {detail::makeArg(args)..., std::string_view()};
    std::string out;
    detail::appendFormatted(out, format.text(), std::span<const detail::Arg>(packed, sizeof...(Args)));
    return out;
}

}  // namespace logging
