/*
 * Converts bytes to two hex digits each, high half first, and back. to_hex picks a digit table by
 * case; from_hex checks the length, then maps each pair of characters through digit_value.
 */
#include "base/hex.h"

namespace base {

std::string to_hex(std::span<const uint8_t> bytes, HexCase letter_case) {
  const char* digits = letter_case == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // For 0xa5, 0xa5 >> 4 = 10 gives 'a' and 0xa5 & 0x0F = 5 gives '5', so "a5".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

// Returns -1 for any character that is not a hex digit, in either case.
static int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  // Rejecting odd lengths first keeps text[i + 1] inside the string.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit_value(text[i]);
    int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "A5", 10 << 4 | 5 = 165 = 0xa5.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace base
