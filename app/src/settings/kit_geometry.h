// The numbers behind the settings panel's controls, kept apart from the element builders so
// that the drawing and the input listeners share one rule for each: the scrollbar thumb, the
// size slider, the switch knob and the read-outs.
//
// All lengths are logical pixels of the UI layer; scroll positions S run from 0 (top) to the
// page's maximum offset M.
#pragma once

#include <optional>
#include <string>

#include "ui/geometry.h"

namespace settings {

// The overlay size range the slider spans, and one arrow-key step.
inline constexpr float kSizeMin = 0.14f;
inline constexpr float kSizeMax = 0.48f;
inline constexpr float kSizeStep = 0.02f;

// The scrollbar thumb is never shorter than this, unless the track itself is.
inline constexpr float kMinThumb = 28;

// Length of the thumb on a track of height `track` over a viewport of `viewport` with
// `max_offset` of hidden content: proportional to the visible part, at least 28, at most the
// track.
float thumb_length(float track, float viewport, float max_offset);

// The thumb's rectangle inside the scrollbar canvas `canvas`, or none when the page does not
// scroll (M ≤ 1 px).
std::optional<ui::Bounds> thumb_bounds(const ui::Bounds& canvas, float viewport, float max_offset, float scroll);

// Scroll position after a press at `pointer_y` (window px) on a scrollbar canvas whose top is
// `track_top` and height `track`: unchanged on the thumb (both its edges count as on it),
// otherwise the thumb's centre under the pointer as far as the ends allow.
float scroll_after_press(float pointer_y, float track_top, float track, float viewport, float max_offset,
                         float scroll);

// Scroll position while dragging the thumb `travel` px from where the drag started at
// `start_offset`: the thumb follows the pointer, clamped to [0, M].
float scroll_after_drag(float start_offset, float travel, float track, float viewport, float max_offset);

// Overlay size for a pointer at `pointer_x` over a slider track starting at `track_left` and
// `track_width` wide (window px): 0.14 at the left end, 0.48 at the right end, clamped
// outside. None for a track narrower than 1 px.
std::optional<float> slider_size(float pointer_x, float track_left, float track_width);

// Fill fraction of the slider for an overlay size: 0 at 0.14 and below, 1 at 0.48 and above.
float slider_fraction(float size);

// "24%" for 0.24: the size as a whole percentage.
std::string size_readout(float size);

// Left edge of the switch knob inside its 38 px track.
float knob_left(bool on);

}  // namespace settings
