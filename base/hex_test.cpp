/*
 * Checks to_hex in both cases, from_hex on mixed case and on empty text, and its refusals.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Hex, RoundTripAndCase) {
  std::vector<uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(to_hex(bytes, HexCase::Upper), "000FA5FF");
  EXPECT_EQ(from_hex("000FA5ff").value(), bytes);
  EXPECT_EQ(from_hex("").value(), std::vector<uint8_t>{});
}

TEST(Hex, RefusesOddLengthAndNonDigits) {
  // "0x00" has even length but 'x' is no digit; " 0" fails on the space.
  for (const char* bad : {"0", "abc", "0g", " 0", "0x00"}) EXPECT_FALSE(from_hex(bad)) << bad;
}

}  // namespace
}  // namespace base
