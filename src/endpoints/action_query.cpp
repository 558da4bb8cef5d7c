/*
 * Builds an action's extras from its query pairs, storing each value as a number where it reads as
 * one and as text otherwise.
 */
#include "endpoints/action_query.hpp"

#include <charconv>
#include <cstdint>

namespace endpoints {

text::ExtraValue extraValueFrom(std::string_view value) {
    std::string_view digits = value;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Only one sign was removed, so "+-5" fails here and stays text.
    const bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (allDigits) {
        // from_chars takes "-" but not "+"; the sign is applied by hand.
        const std::string_view signedDigits = value.front() == '+' ? digits : value;
        std::int64_t number = 0;
        auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), number);
        // "9223372036854775808" is all digits but overflows, so it falls through and is kept as
        // text.
        if (ec == std::errc() && end == signedDigits.data() + signedDigits.size()) return number;
    }
    return std::string(value);
}

text::actionExtras extrasFromQuery(const http::QueryPairs& pairs) {
    text::actionExtras extras;
    for (const auto& [name, value] : pairs) {
        // For "a=1&a=2" the extra stays 1.
        if (name == "type" || extras.contains(name)) continue;
        extras.emplace(name, extraValueFrom(value));
    }
    return extras;
}

}  // namespace endpoints
