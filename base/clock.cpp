/*
 * Returns one process-wide SteadyClock, built on first use.
 */
#include "base/clock.h"

namespace base {

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace base
