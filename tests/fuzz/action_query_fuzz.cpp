// The query of an action request turned into its extras.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "endpoints/action_query.hpp"
#include "http/url.hpp"

namespace {

// The integer a value stands for: an optional sign and ASCII digits only,
// within 64 bits; worked out in 128 bits so that no edge is missed.
std::optional<std::int64_t> expectedInteger(std::string_view v) {
    bool negative = false;
    // One sign at most is taken off, so "+-5" still holds a '-' when the digit loop runs and
    // counts as text.
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    // Both an empty value and a lone "+" or "-" end here: without a digit there is no integer.
    if (v.empty()) return std::nullopt;
    __int128 magnitude = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > (static_cast<__int128>(1) << 64)) magnitude = static_cast<__int128>(1) << 64;  // stays too big
    }
    const __int128 value = negative ? -magnitude : magnitude;
    // The range is tested after the sign is applied because the two ends differ:
    // 9223372036854775808 is too big, yet with a minus it is exactly INT64_MIN and passes.
    if (value < INT64_MIN || value > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// The kind of value must match as well as its content: "+7" has to arrive as the integer 7, while
// "7a" has to arrive as a string with the same bytes.
void checkValue(std::string_view value, const text::ExtraValue& got) {
    const auto expected = expectedInteger(value);
    if (expected) {
        CHECK(std::holds_alternative<std::int64_t>(got) && std::get<std::int64_t>(got) == *expected,
              "extraValueFrom of " + fuzz::shown(value) + " is not the integer " + std::to_string(*expected));
    } else {
        CHECK(std::holds_alternative<std::string>(got) && std::get<std::string>(got) == value,
              "extraValueFrom of " + fuzz::shown(value) + " is not that text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The whole input is first tried as a single value, so this check does not depend on how
    // parseQuery splits it.
    checkValue(input, endpoints::extraValueFrom(input));

    const http::QueryPairs pairs = http::parseQuery(input);
    const text::actionExtras extras = endpoints::extrasFromQuery(pairs);
    const std::string context = "extrasFromQuery of " + fuzz::shown(input);
    CHECK(!extras.contains("type"), context);
    for (const auto& [name, value] : pairs) {
        // "type" must be absent from the extras, so looking it up below would fail.
        if (name == "type") continue;
        // With a name given twice, as in a=1 and a=2, both pairs must find the name, but only a
        // value equal to the one queryValue picks is compared.
        const auto it = extras.find(name);
        CHECK(it != extras.end(), context + " lost the name " + fuzz::shown(name));
        // The first value of a name counts.
        if (http::queryValue(pairs, name) == value) checkValue(value, it->second);
    }
    // The reverse direction: together with the loop above, this makes the names in extras exactly
    // those of the query, less "type".
    for (const auto& [name, value] : extras) {
        bool found = false;
        for (const auto& pair : pairs) found = found || pair.first == name;
        CHECK(found, context + " made up the name " + fuzz::shown(name));
    }
    return 0;
}
