/*
 * Pure arithmetic for the panel's scrollbar and size slider; scroll values are positive downward
 * distances between 0 and max_offset, as the handlers and thumb painter pass them.
 */
#include "app/src/settings/kit_geometry.h"

#include <algorithm>
#include <cmath>

namespace settings {

float thumb_length(float track, float viewport, float max_offset) {
  // The track is scaled by the visible share of the content and held between kMinThumb and the
  // whole track: track 400, viewport 300 and max 900 give 400·300/1200 = 100.
  return std::min(track, std::max(kMinThumb, track * viewport / std::max(viewport + max_offset, 1.0f)));
}

std::optional<ui::Bounds> thumb_bounds(const ui::Bounds& canvas, float viewport, float max_offset, float scroll) {
  // Written as !(… > 1) so that a NaN max_offset also yields no thumb.
  if (!(max_offset > 1)) return std::nullopt;
  const float h = canvas.size.height;
  const float fraction = std::clamp(scroll / max_offset, 0.0f, 1.0f);
  const float t = thumb_length(h, viewport, max_offset);
  return ui::Bounds{{canvas.origin.x + 6, canvas.origin.y + (h - t) * fraction}, {canvas.size.width - 12, t}};
}

float scroll_after_press(float pointer_y, float track_top, float track, float viewport, float max_offset,
                         float scroll) {
  const float m = std::max(max_offset, 0.0f);
  const float t = thumb_length(track, viewport, m);
  const float top = (track - t) * scroll / std::max(m, 1.0f);
  const float p = pointer_y - track_top;
  // A press on the thumb keeps the scroll so a drag can start without a jump; a press elsewhere
  // moves the thumb's centre to the pointer.
  if (p >= top && p <= top + t) return scroll;
  return std::clamp((p - t / 2) / std::max(track - t, 1.0f) * m, 0.0f, m);
}

float scroll_after_drag(float start_offset, float travel, float track, float viewport, float max_offset) {
  const float m = std::max(max_offset, 0.0f);
  const float t = thumb_length(track, viewport, m);
  return std::clamp(start_offset + travel * m / std::max(track - t, 1.0f), 0.0f, m);
}

std::optional<float> slider_size(float pointer_x, float track_left, float track_width) {
  if (!(track_width >= 1)) return std::nullopt;
  const float t = std::clamp((pointer_x - track_left) / track_width, 0.0f, 1.0f);
  return std::clamp(kSizeMin + (kSizeMax - kSizeMin) * t, kSizeMin, kSizeMax);
}

float slider_fraction(float size) {
  const float f = std::max(0.0f, (size - kSizeMin) / (kSizeMax - kSizeMin));
  return f > 1 ? 1.0f : f;
}

std::string size_readout(float size) {
  // Whole percent, rounded half away from zero: 0.456 gives 46%.
  return std::to_string(static_cast<long>(std::lround(static_cast<double>(size) * 100))) + "%";
}

float knob_left(bool on) { return on ? 19.0f : 3.0f; }

}  // namespace settings
