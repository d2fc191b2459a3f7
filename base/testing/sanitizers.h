// Test support: whether this build runs under a sanitizer that keeps shadow memory. Its first
// access to the shadow of fresh memory takes page faults of its own, so tests that count a
// thread's page faults have nothing to say there.
#pragma once

namespace base::testing {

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

}  // namespace base::testing
