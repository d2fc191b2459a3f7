// The per-thread start and shut-down of COM and Media Foundation.
//
// Each thread that uses Media Foundation (the video worker, the recording thread, the frame
// pump) starts one guard before its first Media Foundation object and drops it on the same
// thread after its last one.
#pragma once

#include "base/error.h"

namespace decode {

class MediaFoundationGuard {
 public:
  // COM for the multithreaded apartment, then Media Foundation (MF_VERSION, MFSTARTUP_FULL).
  // When Media Foundation fails to start, COM is uninitialised again and the failure
  // returned.
  [[nodiscard]] static base::Result<MediaFoundationGuard> start();

  MediaFoundationGuard(MediaFoundationGuard&& other) noexcept : active_(other.active_) { other.active_ = false; }
  MediaFoundationGuard& operator=(MediaFoundationGuard&&) = delete;
  MediaFoundationGuard(const MediaFoundationGuard&) = delete;
  MediaFoundationGuard& operator=(const MediaFoundationGuard&) = delete;
  // Shuts Media Foundation down (a failure is ignored), then uninitialises COM.
  ~MediaFoundationGuard();

 private:
  MediaFoundationGuard() = default;
  bool active_ = true;  // false once moved from
};

}  // namespace decode
