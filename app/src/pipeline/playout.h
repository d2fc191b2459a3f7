// When the video worker publishes each decoded picture into the frame texture.
//
// The phone sends its pictures on a steady beat, stamped with their times, but they reach the
// texture unevenly: the network, the decoder and key frames delay some more than others. A
// reader that copies the texture once a frame (the camera) then misses a picture that lands
// late, right before the next one, and shows the one before it twice. So each picture is
// published on the phone's beat: at its own time, plus the least delay of the recent
// pictures, plus a margin that most recent pictures came within, and never before it is
// ready. A picture later than that goes out as soon as it is ready.
//
//   Playout playout(fps);
//   const base::TimePoint due = playout.due(picture.time, clock.now());  // publish then
//
// The margin is the 90th percentile of the recent pictures' extra delay, at most half a frame
// interval: the delay it adds is bounded, and on a steady path it is close to none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/clock.h"

namespace pipeline {

class Playout {
 public:
  // Pictures of the phone's `fps`.
  explicit Playout(uint32_t fps);

  // When to publish a picture stamped `time` by the phone (100-nanosecond units) that is
  // ready at `ready`: `ready` or later.
  base::TimePoint due(int64_t time, base::TimePoint ready);

  // Forgets the recent pictures: a new session, or the phone's clock jumped.
  void reset() { count_ = 0; }

  // Pictures remembered, and the longest the margin grows.
  static constexpr size_t kWindow = 64;
  base::Duration max_margin() const { return max_margin_; }

 private:
  // A picture's delay from its phone time to its readiness, in the worker's clock (phone time
  // and clock offset included): only differences between them mean anything.
  std::array<base::Duration, kWindow> delays_{};
  size_t count_ = 0;  // how many of `delays_` are filled
  size_t next_ = 0;   // where the next one goes
  int64_t last_time_ = 0;
  base::Duration max_margin_;
};

}  // namespace pipeline
