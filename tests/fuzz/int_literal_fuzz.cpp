// Integer literals of the -port option.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "text_checks.hpp"
#include "cli/int_literal.hpp"

namespace {

using cli::IntLiteral;
using cli::IntLiteralStatus;

std::string describe(const IntLiteral& r) {
    switch (r.status) {
        case IntLiteralStatus::ok: return "ok " + std::to_string(r.value);
        case IntLiteralStatus::parseError: return "parse error";
        case IntLiteralStatus::outOfRange: return "out of range";
    }
    // Reached only if the status is none of the named ones, so that a report can still be printed.
    return "?";
}

bool same(const IntLiteral& a, const IntLiteral& b) {
    // The value counts only when both readings succeed; two failures with the same status are
    // equal whatever their values hold.
    return a.status == b.status && (a.status != IntLiteralStatus::ok || a.value == b.value);
}

void checkSame(std::string_view a, std::string_view b) {
    const IntLiteral ra = cli::parseIntLiteral(a);
    const IntLiteral rb = cli::parseIntLiteral(b);
    CHECK(same(ra, rb), fuzz::shown(a) + " reads as " + describe(ra) + " but " + fuzz::shown(b) + " as " + describe(rb));
}

// Digits come out lowest first and are therefore inserted at the front: 10 in base 2 yields 0, 1,
// 0, 1 and becomes "1010". The do-while lets zero give "0" instead of an empty text.
std::string digitsIn(std::uint64_t magnitude, unsigned base) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[magnitude % base]);
        magnitude /= base;
    } while (magnitude != 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const IntLiteral r = cli::parseIntLiteral(input);

    // Prefixes and digits read in any case.
    checkSame(input, fuzz::upper(input));

    const bool signedInput = !input.empty() && (input[0] == '+' || input[0] == '-');
    // A plus sign must change nothing, errors included. Input that already has a sign is left out,
    // since a second one would make it a different literal.
    if (!signedInput) checkSame(input, "+" + std::string(input));

    // A plain decimal literal, checked against 128-bit arithmetic.
    std::string_view digits = signedInput ? input.substr(1) : input;
    // Digits after a leading zero are left to the other checks, because "0" is also an octal
    // prefix: "010" stands for 8. A single "0" stays in.
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
        (digits[0] != '0' || digits.size() == 1)) {
        __int128 magnitude = 0;
        for (const char c : digits) {
            magnitude = magnitude * 10 + (c - '0');
            // Capping at 2^64 keeps the next step within 128 bits, and the value stays out of
            // range with either sign.
            if (magnitude > (static_cast<__int128>(1) << 64)) magnitude = static_cast<__int128>(1) << 64;
        }
        const __int128 value = !input.empty() && input[0] == '-' ? -magnitude : magnitude;
        const bool fits = value >= INT64_MIN && value <= INT64_MAX;
        // A well-formed decimal that does not fit must be reported as out of range, not as a parse
        // error.
        CHECK(fits ? r.status == IntLiteralStatus::ok && r.value == value : r.status == IntLiteralStatus::outOfRange,
              fuzz::shown(input) + " reads as " + describe(r));
    }

    if (r.status != IntLiteralStatus::ok) return 0;
    // INT64_MIN is excluded because its negation does not fit in 64 bits, so computing -r.value
    // would overflow.
    if (!signedInput && r.value != INT64_MIN) {
        const IntLiteral negated = cli::parseIntLiteral("-" + std::string(input));
        CHECK(negated.status == IntLiteralStatus::ok && negated.value == -r.value,
              fuzz::shown(input) + " reads as " + describe(r) + " but with a minus as " + describe(negated));
    }
    // Only accepted literals get here, so dropping the underscores must leave the value alone: if
    // "1_000" is read, it equals "1000".
    if (input.find('_') != std::string_view::npos) {
        std::string plain;
        for (const char c : input) {
            if (c != '_') plain += c;
        }
        checkSame(input, plain);
    }
    // The value written in every base reads back.
    const std::string sign = r.value < 0 ? "-" : "";
    // Subtracting in unsigned arithmetic gives the magnitude of INT64_MIN too, 2^63, where a
    // signed negation would overflow.
    const std::uint64_t magnitude = r.value < 0 ? 0 - static_cast<std::uint64_t>(r.value) : static_cast<std::uint64_t>(r.value);
    // For -10 the literals are "-10", "-0xa", "-0o12", "-012" and "-0b1010": the sign goes before
    // the prefix, and octal is tried in both spellings.
    for (const auto& [prefix, base] : {std::pair<const char*, unsigned>{"", 10}, {"0x", 16}, {"0o", 8}, {"0", 8}, {"0b", 2}}) {
        const std::string literal = sign + prefix + digitsIn(magnitude, base);
        const IntLiteral back = cli::parseIntLiteral(literal);
        CHECK(back.status == IntLiteralStatus::ok && back.value == r.value,
              fuzz::shown(input) + " reads as " + describe(r) + " but " + fuzz::shown(literal) + " as " + describe(back));
    }
    return 0;
}
