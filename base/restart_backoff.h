// When to start a supervised helper process again after it ended: 1 s after its first end,
// doubling with each end that follows up to 30 s, and back to 1 s once a run has lasted a
// minute. The supervisor tells it of each start and end; the clock is injected, so the rule is
// tested without waiting.
//
// Used by one thread (the supervisor's).
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace base {

class RestartBackoff {
 public:
  static constexpr Duration kFirst = std::chrono::seconds(1);
  static constexpr Duration kLongest = std::chrono::seconds(30);
  // A run at least this long counts as healthy: the ends before it are forgotten.
  static constexpr Duration kHealthy = std::chrono::minutes(1);

  explicit RestartBackoff(const Clock& clock) : clock_(clock) {}

  // The helper was started now.
  void started();
  // The helper ended now: how long to wait before starting it again.
  Duration ended();

  // Ends since the last healthy run (the one that ended counted).
  uint32_t failures() const { return failures_; }
  // Whether the current run has lasted long enough to count as healthy.
  bool healthy() const;

 private:
  const Clock& clock_;
  TimePoint started_at_{};
  bool running_ = false;
  Duration next_ = kFirst;
  uint32_t failures_ = 0;
};

}  // namespace base
