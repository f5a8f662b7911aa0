// Hexadecimal text of bytes, lower case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zembo_core {

inline constexpr char kHexDigits[] = "0123456789abcdef";

std::string to_hex(std::span<const uint8_t> bytes);
// Two lower-case digits per byte.

bool from_hex(std::string_view text, std::vector<uint8_t>& out);
// The bytes of `text` (digits of either case) into `out`; false when `text` is not an even number of
// hexadecimal digits, `out` then unspecified.

}  // namespace zembo_core
