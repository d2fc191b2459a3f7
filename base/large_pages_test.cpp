#include "base/large_pages.h"

#include <gtest/gtest.h>

#include <algorithm>

#ifndef _WIN32
#include <unistd.h>

#include "base/testing/page_faults.h"
#endif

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

#ifndef _WIN32
// A committed block is backed to the last page: writing all of it takes no page fault, and it
// still reads as zeros before.
TEST(LargePages, ACommittedBlockIsWrittenWithoutPageFaults) {
  if (base::testing::kShadowMemory) GTEST_SKIP() << "the sanitizer's shadow memory takes page faults of its own";
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t bytes : {kLargePage, 3 * kLargePage + 4096}) {
    uint8_t* block = map_large_block(bytes);
    ASSERT_NE(block, nullptr) << bytes;
    commit_large_block(block, bytes);
    const long before = base::testing::thread_minor_faults();
    bool zero = true;
    for (size_t offset = 0; offset < bytes; offset += page) {
      zero = zero && block[offset] == 0;
      block[offset] = 0x3C;
    }
    EXPECT_EQ(base::testing::thread_minor_faults(), before) << bytes;
    EXPECT_TRUE(zero) << bytes;
    unmap_large_block(block, bytes);
  }
}
#endif

}  // namespace
}  // namespace base
