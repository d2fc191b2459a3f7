#include "app/src/island/island.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace island {

namespace {

// Seconds from `from` to `to`; 0 when the clock reads earlier.
float seconds_since(base::TimePoint from, base::TimePoint to) {
  if (to <= from) return 0;
  return std::chrono::duration<float>(to - from).count();
}

}  // namespace

IslandState::IslandState(bool expanded, const base::Clock& clock)
    : clock(&clock), animation_start(clock.now()), expanded(expanded), pinned(expanded), stay_collapsed(!expanded) {}

void IslandState::set_expanded(bool value) {
  if (hidden || expanded == value) return;
  from_size = current_size;
  animation_start = clock->now();
  expanded = value;
}

void IslandState::set_hovered(bool inside) {
  if (hidden) return;
  hovered = inside;
  if (stay_collapsed) {
    if (!inside) stay_collapsed = false;
    return;
  }
  if (inside) {
    leave_at.reset();
    set_expanded(true);
  } else {
    leave_at = clock->now();
  }
}

float ease(float t) {
  const float p = 1.0f - (1.0f + 9.0f * t) * std::exp(-9.0f * t);
  return std::clamp(p, 0.0f, 1.0f);
}

void IslandState::animate() {
  const float t = std::min(seconds_since(animation_start, clock->now()) / std::chrono::duration<float>(kAnimationTime).count(), 1.0f);
  const float p = (!animations_on || t >= 1.0f) ? 1.0f : ease(t);
  const SizeF target = expanded ? expanded_size : kPillSize;
  current_size = {from_size.width + (target.width - from_size.width) * p,
                  from_size.height + (target.height - from_size.height) * p};
  // An expanded height of the pill's own would divide by zero; the island is then as grown
  // as it gets.
  const float span = expanded_size.height - kPillSize.height;
  const float grown = span != 0 ? (current_size.height - kPillSize.height) / span : 1.0f;
  expansion = std::isnan(grown) ? 0.0f : std::clamp(grown, 0.0f, 1.0f);
}

}  // namespace island
