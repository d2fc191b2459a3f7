#include "app/src/pipeline/playout.h"

#include <algorithm>
#include <chrono>

namespace pipeline {
namespace {

// Pictures seen before a margin is taken from them; until then each goes out when ready.
constexpr size_t kFirstPictures = 8;
// A phone time this far past the last (100-nanosecond units) is a new beat, not a late one.
constexpr int64_t kJump = 10'000'000;

}  // namespace

Playout::Playout(uint32_t fps)
    : max_margin_(fps > 0 ? std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(500'000'000 / fps))
                          : base::Duration::zero()) {}

base::TimePoint Playout::due(int64_t time, base::TimePoint ready) {
  if (count_ > 0 && (time <= last_time_ || time - last_time_ > kJump)) reset();
  last_time_ = time;
  const base::Duration phone = std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(time * 100));
  delays_[next_] = ready.time_since_epoch() - phone;
  next_ = (next_ + 1) % kWindow;
  count_ = std::min(count_ + 1, kWindow);
  if (count_ < kFirstPictures) return ready;

  const auto filled = delays_.begin() + static_cast<std::ptrdiff_t>(count_);
  const base::Duration least = *std::min_element(delays_.begin(), filled);
  std::array<base::Duration, kWindow> extra{};
  std::transform(delays_.begin(), filled, extra.begin(), [&](base::Duration d) { return d - least; });
  const auto ninetieth = extra.begin() + static_cast<std::ptrdiff_t>(count_ * 9 / 10);
  std::nth_element(extra.begin(), ninetieth, extra.begin() + static_cast<std::ptrdiff_t>(count_));
  const base::Duration margin = std::min(*ninetieth, max_margin_);
  return std::max(base::TimePoint(phone + least + margin), ready);
}

}  // namespace pipeline
