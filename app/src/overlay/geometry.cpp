/*
 * Turns an overlay placement into a window rectangle inside a work area of W by H pixels, and
 * turns drags and resizes back into placements. The margin is a fixed fraction of the shorter
 * side, the height is the size share of that side capped so the width fits between the margins,
 * and the x and y fractions spread the window over the room left between the margins. `frame`
 * keeps an anchor point of the window still while its size changes, and `moved` and `resized`
 * build on it. Every placement they return is a Bubble, so a pinned edge no longer overrides its
 * fractions.
 */
#include "app/src/overlay/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace overlay {

namespace {

float margin(float W, float H) { return kMarginFraction * std::min(W, H); }

}  // namespace

// Any ratio past the table's end takes the last entry, so every uint64_t index reads inside the
// table.
float aspect(uint64_t ratio) { return kAspectTable[std::min<uint64_t>(ratio, kAspectTable.size() - 1)].aspect; }

// The bound 2147483648.0f is 2^31 exactly; the largest float below it is 2147483520, which fits in
// int32_t, so the final cast is always in range. For example, 3e9 gives INT32_MAX and NaN gives 0.
int32_t round_saturating(float value) {
  if (std::isnan(value)) return 0;
  float rounded = std::round(value);  // halves away from zero
  if (rounded >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (rounded <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(rounded);
}

// An edge layout pins one fraction to its side (Left makes x 0, Bottom makes y 1) and keeps the
// other from the placement; a Bubble keeps both.
Position pinned_position(const Placement& placement) {
  Position p{placement.x, placement.y};
  switch (placement.layout) {
    case Layout::Bubble: break;
    case Layout::Left: p.x = 0.0f; break;
    case Layout::Right: p.x = 1.0f; break;
    case Layout::Top: p.y = 0.0f; break;
    case Layout::Bottom: p.y = 1.0f; break;
  }
  return p;
}

Extent window_extent(float size, uint64_t ratio, float W, float H) {
  float a = aspect(ratio);
  // The first bound is the size share of the shorter side; the second is the height at which a *
  // height just fills W minus both margins.
  float height = std::min(size * std::min(W, H), (W - 2.0f * margin(W, H)) / a);
  return {a * height, height};
}

WindowRect window_rect(const Placement& placement, int32_t left, int32_t top, float W, float H) {
  Position f = pinned_position(placement);
  Extent e = window_extent(placement.size, placement.ratio, W, H);
  float m = margin(W, H);
  // f.x = 0 puts the left edge on the margin and f.x = 1 puts the right edge one margin in from W;
  // values between move it across the free room.
  int32_t px = round_saturating((W - e.width - 2.0f * m) * f.x + m);
  int32_t py = round_saturating((H - e.height - 2.0f * m) * f.y + m);
  // The work area's origin is added in 64 bits and saturated, like the rest of the rectangle.
  auto offset = [](int32_t origin, int32_t value) {
    int64_t sum = int64_t{origin} + value;
    return static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  };
  return {offset(left, px), offset(top, py), round_saturating(e.width), round_saturating(e.height)};
}

// ax and ay locate the anchor inside the window, 0 at the left or top and 1 at the right or
// bottom. The anchor's pixel position under the old extent is kept, the new window is placed
// around it, and the result is turned back into fractions. The clamp to [0, 1] shifts the window
// when the anchor cannot stay put. The floor of 1 keeps the division finite when the window fills
// the area.
Placement frame(Placement placement, float W, float H, float size, float ax, float ay) {
  // A drag in a work area of no size asks for 0 / 0; the placement keeps its size then, as
  // std::clamp would keep the NaN and the saved file could not be read back.
  if (std::isnan(size)) size = placement.size;
  Position f = pinned_position(placement);
  float m = margin(W, H);
  Extent old_extent = window_extent(placement.size, placement.ratio, W, H);
  float s1 = std::clamp(size, settings::kMinOverlaySize, settings::kMaxOverlaySize);
  Extent new_extent = window_extent(s1, placement.ratio, W, H);
  float anchor_x = m + f.x * (W - old_extent.width - 2.0f * m) + ax * old_extent.width;
  float anchor_y = m + f.y * (H - old_extent.height - 2.0f * m) + ay * old_extent.height;
  float qx = anchor_x - ax * new_extent.width;
  float qy = anchor_y - ay * new_extent.height;
  placement.size = s1;
  placement.x = std::clamp((qx - m) / std::max(W - new_extent.width - 2.0f * m, 1.0f), 0.0f, 1.0f);
  placement.y = std::clamp((qy - m) / std::max(H - new_extent.height - 2.0f * m, 1.0f), 0.0f, 1.0f);
  placement.layout = Layout::Bubble;
  return placement;
}

// The current fraction is turned into pixels of free room, the drag is added, and the sum is
// divided by the room again. For example, with free_x 1000, f.x 0.5 and dx 100, x becomes 0.5 +
// 0.1 = 0.6.
Placement moved(const Placement& start, float W, float H, int32_t dx, int32_t dy) {
  Position f = pinned_position(start);
  float m = margin(W, H);
  Extent e = window_extent(start.size, start.ratio, W, H);
  float free_x = W - e.width - 2.0f * m;
  float free_y = H - e.height - 2.0f * m;
  float room_x = std::max(free_x, 1.0f);
  float room_y = std::max(free_y, 1.0f);
  Placement result = start;
  result.layout = Layout::Bubble;
  result.x = std::clamp(f.x * free_x / room_x + static_cast<float>(dx) / room_x, 0.0f, 1.0f);
  result.y = std::clamp(f.y * free_y / room_y + static_cast<float>(dy) / room_y, 0.0f, 1.0f);
  return result;
}

// A horizontal drag becomes a height change through the aspect; with a = 2, edge_x 1 and dx 100,
// the height grows by 50 px. A corner drag averages the two changes. The anchor is the opposite
// side, so pulling the left edge (-1) keeps the right edge still.
Placement resized(const Placement& start, float W, float H, int32_t dx, int32_t dy, int8_t edge_x, int8_t edge_y) {
  float a = aspect(start.ratio);
  float h0 = window_extent(start.size, start.ratio, W, H).height;
  float change_x = static_cast<float>(edge_x) * static_cast<float>(dx) / a;
  float change_y = static_cast<float>(edge_y) * static_cast<float>(dy);
  float change = 0.0f;
  if (edge_x != 0 && edge_y != 0)
    change = (change_y + change_x) / 2.0f;
  else if (edge_x != 0)
    change = change_x;
  else
    change = change_y;
  float size = (h0 + change) / std::min(W, H);
  float ax = edge_x == -1 ? 1.0f : 0.0f;
  float ay = edge_y == -1 ? 1.0f : 0.0f;
  return frame(start, W, H, size, ax, ay);
}

// At most 48 logical px, scaled, and never more than the window's shorter side; the result is
// truncated. For example, scale 1.5 on a 400 x 300 window gives 72. NaN or a non-positive value
// gives 0.
int32_t corner_diameter(float scale, float width, float height) {
  float d = std::min({48.0f * scale, width, height});
  if (std::isnan(d) || d <= 0.0f) return 0;
  if (d >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(d);
}

}  // namespace overlay
