/*
 * Checks lengths and an empty request, and that two 32-byte draws differ.
 */
#include "base/random.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Random, FillsAndDiffers) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(random_bytes(0));
}

}  // namespace
}  // namespace base
