// Hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class HexCase { Lower, Upper };

std::string to_hex(std::span<const uint8_t> bytes, HexCase letter_case = HexCase::Lower);
// Accepts either case; none when the length is odd or a character is not a hex digit.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace base
