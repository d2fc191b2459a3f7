/*
 * Tests Guarded: increments from several threads through with(), exchange() on a move-only value,
 * and get() returning a copy that later set() calls leave alone.
 */
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Guarded, ConcurrentUpdatesAreNotLost) {
  Guarded<int> counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each increment runs under the lock; the total reaches 4 × 10000 = 40000 only if none is
      // lost.
      for (int i = 0; i < 10000; ++i) counter.with([](int& v) { ++v; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.get(), 40000);
}

TEST(Guarded, ExchangeHandsBackTheOldValueOfAMoveOnlyType) {
  Guarded<std::unique_ptr<std::string>> slot;
  // The default-constructed value is null, so the first exchange hands back nullptr.
  EXPECT_EQ(slot.exchange(std::make_unique<std::string>("first")), nullptr);
  auto old = slot.exchange(nullptr);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(*old, "first");
  EXPECT_EQ(slot.with([](const auto& p) { return p == nullptr; }), true);
}

TEST(Guarded, SetReplacesAndGetCopies) {
  Guarded<std::optional<std::string>> text;
  EXPECT_FALSE(text.get().has_value());
  text.set("a");
  auto copy = text.get();
  text.set("b");
  // The copy from get() is unaffected by the later set().
  EXPECT_EQ(copy, "a");
  EXPECT_EQ(text.get(), "b");
}

}  // namespace
}  // namespace base
