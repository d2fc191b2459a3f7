#include "base/large_pages.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace base {
namespace {

// Blocks of sizes around the large page come back zeroed, aligned, and ours to the last byte;
// two blocks never share memory.
TEST(LargePages, BlocksAreZeroedAlignedAndOursToTheLastByte) {
  for (size_t bytes : {size_t{1}, kLargePage - 1, kLargePage, kLargePage + 1, 3 * kLargePage + 4096}) {
    uint8_t* block = map_large_block(bytes);
    uint8_t* other = map_large_block(bytes);
    ASSERT_NE(block, nullptr) << bytes;
    ASSERT_NE(other, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kLargePage, 0u) << bytes;
    EXPECT_TRUE(std::all_of(block, block + bytes, [](uint8_t b) { return b == 0; })) << bytes;
    std::fill(block, block + bytes, 0xA5);
    std::fill(other, other + bytes, 0x5A);
    EXPECT_TRUE(std::all_of(block, block + bytes, [](uint8_t b) { return b == 0xA5; })) << bytes;
    unmap_large_block(block, bytes);
    unmap_large_block(other, bytes);
  }
  EXPECT_EQ(map_large_block(0), nullptr);
}

}  // namespace
}  // namespace base
