// Test support for tests that count the page faults a thread takes.
#pragma once

#include <sys/resource.h>

namespace base::testing {

// Whether this build runs under a sanitizer that keeps shadow memory. Its first access to the
// shadow of fresh memory takes page faults of its own, so such counts have nothing to say there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kShadowMemory = true;
#else
inline constexpr bool kShadowMemory = false;
#endif
#else
inline constexpr bool kShadowMemory = false;
#endif

// The minor page faults the calling thread has taken so far.
inline long thread_minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

}  // namespace base::testing
