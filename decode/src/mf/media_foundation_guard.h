// The per-thread start and shut-down of COM and Media Foundation.
//
// Each thread that uses Media Foundation (the video worker, the recording thread, the frame
// pump) starts one guard before its first Media Foundation object and drops it on the same
// thread after its last one. The guard can be neither copied nor moved, so it cannot reach
// another thread and shut COM down there: it lives in the result `start` returns, or in the
// slot `start_in` fills for an owner that drops it at a point of its choosing.
//
//   auto guard = decode::MediaFoundationGuard::start();
//   if (!guard) return base::fail(guard.error());
//   ... Media Foundation work on this thread ...
#pragma once

#include <optional>

#include "base/error.h"

namespace decode {

class MediaFoundationGuard {
  // Only `start` makes a guard; the constructor is public for the result to build it in place.
  class StartedKey {
    friend class MediaFoundationGuard;
    StartedKey() = default;
  };

 public:
  // COM for the multithreaded apartment, then Media Foundation (MF_VERSION, MFSTARTUP_FULL).
  // When Media Foundation fails to start, COM is uninitialised again and the failure
  // returned.
  [[nodiscard]] static base::Result<MediaFoundationGuard> start();
  // The same, with the guard built in `slot` (emptied first); `slot.reset()` shuts down.
  [[nodiscard]] static base::Result<void> start_in(std::optional<MediaFoundationGuard>& slot);

  explicit MediaFoundationGuard(StartedKey) {}
  MediaFoundationGuard(const MediaFoundationGuard&) = delete;
  MediaFoundationGuard& operator=(const MediaFoundationGuard&) = delete;
  MediaFoundationGuard(MediaFoundationGuard&&) = delete;
  MediaFoundationGuard& operator=(MediaFoundationGuard&&) = delete;
  // Shuts Media Foundation down (a failure is ignored), then uninitialises COM.
  ~MediaFoundationGuard();
};

}  // namespace decode
