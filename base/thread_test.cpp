/*
 * Tests three helpers: a spawned thread that loops until a shared stop flag is set and is then
 * joined, a manual clock that moves only when advanced, and scoped environment variables that
 * restore the earlier value when they go, even when nested.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/env.h"

namespace base {
namespace {

TEST(Thread, StopFlagEndsLoop) {
  auto stop = make_stop_flag();
  std::atomic<int> turns{0};
  auto thread = Thread::spawn("loop", [stop, &turns] {
    while (!stop->load()) turns.fetch_add(1);
  });
  ASSERT_TRUE(thread);
  // The loop ends only once this flag is set, so without this store join would wait forever.
  stop->store(true);
  thread->join();
  EXPECT_FALSE(thread->joinable());
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock;
  auto t0 = clock.now();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(clock.now() - t0, std::chrono::milliseconds(250));
}

TEST(Env, ScopedVariableRestores) {
  {
    ScopedEnvVar set("TOVRA_BASE_TEST_VAR", "x");
    EXPECT_EQ(env_var("TOVRA_BASE_TEST_VAR"), "x");
    {
      ScopedEnvVar cleared("TOVRA_BASE_TEST_VAR", std::nullopt);
      EXPECT_EQ(env_var("TOVRA_BASE_TEST_VAR"), std::nullopt);
    }
    EXPECT_EQ(env_var("TOVRA_BASE_TEST_VAR"), "x");
    // Setting an empty value reads back as nullopt, just as an unset variable does.
    ScopedEnvVar empty("TOVRA_BASE_TEST_VAR", "");
    EXPECT_EQ(env_var("TOVRA_BASE_TEST_VAR"), std::nullopt);
  }
  EXPECT_EQ(env_var("TOVRA_BASE_TEST_VAR"), std::nullopt);
}

}  // namespace
}  // namespace base
