// CPU time used so far, for benchmarks and tests that measure work rather than wall time.
#pragma once

#include <time.h>

namespace base::testing {

inline double cpu_clock_us(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The calling thread's CPU time, in microseconds.
inline double thread_cpu_us() { return cpu_clock_us(CLOCK_THREAD_CPUTIME_ID); }

// The whole process's CPU time (every thread), in microseconds.
inline double process_cpu_us() { return cpu_clock_us(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace base::testing
