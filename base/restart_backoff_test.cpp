/*
 * Replays sequences of runs against a manual clock and compares each wait ended() returns, and the
 * final failures(), with the expected values. A separate test pins down exactly when a run counts
 * as healthy.
 */
#include "base/restart_backoff.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  std::vector<Duration> runs;  // how long each run lasts before it ends
  // One expected wait per run, in order.
  std::vector<Duration> waits;
  // failures() after the last run has ended.
  uint32_t failures;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RestartBackoffTest : public ::testing::TestWithParam<Case> {};

TEST_P(RestartBackoffTest, WaitsFollowTheRuns) {
  ManualClock clock;
  RestartBackoff backoff(clock);
  std::vector<Duration> waits;
  for (Duration run : GetParam().runs) {
    backoff.started();
    clock.advance(run);
    const Duration wait = backoff.ended();
    waits.push_back(wait);
    // started() reads the clock again, so this wait never counts toward the next run's length.
    clock.advance(wait);
  }
  EXPECT_EQ(waits, GetParam().waits);
  EXPECT_EQ(backoff.failures(), GetParam().failures);
}

// In the last case the 60 s run is healthy, so its end waits 1 s and the count restarts at 1.
// Traced: 1, 2 and 4 s, then 1 s, then the final 0 s run gives 2 s and a count of 2.
INSTANTIATE_TEST_SUITE_P(
    Runs, RestartBackoffTest,
    ::testing::Values(
        Case{"OneCrash", {5s}, {1s}, 1},
        Case{"CrashesAtStartDoubleUpToThirtySeconds",
             {0s, 0s, 0s, 0s, 0s, 0s, 0s, 0s},
             {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s},
             8},
        // 59.9 s is not yet a minute of health: the wait goes on doubling.
        Case{"ShortRunsKeepDoubling", {59900ms, 59900ms, 59900ms}, {1s, 2s, 4s}, 3},
        Case{"AMinuteOfHealthStartsOver", {0s, 0s, 0s, 60s, 0s}, {1s, 2s, 4s, 1s, 2s}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestartBackoff, HealthyOnlyWhileARunHasLastedAMinute) {
  ManualClock clock;
  RestartBackoff backoff(clock);
  EXPECT_FALSE(backoff.healthy()) << "never started";
  backoff.started();
  clock.advance(59s);
  EXPECT_FALSE(backoff.healthy());
  // Exactly a minute is enough, because healthy() compares with >=.
  clock.advance(1s);
  EXPECT_TRUE(backoff.healthy());
  backoff.ended();
  EXPECT_FALSE(backoff.healthy()) << "ended";
}

}  // namespace
}  // namespace base
