/*
 * Keeps the wait for the next restart and the failures since the last healthy run, both updated
 * each time ended() is called.
 */
#include "base/restart_backoff.h"

#include <algorithm>

namespace base {

void RestartBackoff::started() {
  started_at_ = clock_.now();
  running_ = true;
}

bool RestartBackoff::healthy() const { return running_ && clock_.now() - started_at_ >= kHealthy; }

Duration RestartBackoff::ended() {
  // Checked before running_ is cleared, since healthy() needs the run still marked as running; a
  // run of kHealthy or more makes this end count as the first failure again.
  if (healthy()) {
    next_ = kFirst;
    failures_ = 0;
  }
  running_ = false;
  failures_ += 1;
  const Duration wait = next_;
  next_ = std::min(next_ * 2, kLongest);
  return wait;
}

}  // namespace base
