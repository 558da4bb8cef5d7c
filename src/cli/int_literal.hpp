#pragma once
// Integer literals as the -port option reads them.
#include <cstdint>
#include <string_view>

namespace cli {

enum class IntLiteralStatus { ok, parseError, outOfRange };

struct IntLiteral {
    std::int64_t value = 0;
    IntLiteralStatus status = IntLiteralStatus::ok;
};

// An optional sign, then decimal digits, or 0x/0X and hexadecimal, 0o/0O or a
// bare leading 0 and octal, 0b/0B and binary digits. "_" may stand between
// two digits or right after a prefix. The value must fit in 64 signed bits.
IntLiteral parseIntLiteral(std::string_view literal);

}  // namespace cli
