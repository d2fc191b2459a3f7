/*
 * Builds random byte vectors and random alphanumeric texts on top of fill_random. Any failure of
 * the system source is passed up unchanged.
 */
#include "base/random.h"

#include <array>
#include <string_view>

namespace base {

Result<std::vector<uint8_t>> random_bytes(size_t count) {
  std::vector<uint8_t> out(count);
  TRY(fill_random(out));
  return out;
}

Result<std::string> random_alphanumeric(size_t count) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < count) {
    std::array<uint8_t, 16> bytes{};
    // Draws come sixteen bytes at a time, and about one byte in 32 is rejected, so a few extra
    // draws may be needed.
    TRY(fill_random(bytes));
    for (uint8_t b : bytes) {
      // 248 = 4 x 62: larger bytes would favour the first letters.
      if (b >= 248 || out.size() == count) continue;
      out.push_back(kAlphabet[b % 62]);
    }
  }
  return out;
}

}  // namespace base
