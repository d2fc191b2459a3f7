// The camera buddy: a yellow disc with a dark camera whose lens is an eye, drawn on a canvas
// in three variants (still, gentle bob and blink, lively sway with circling arcs). The drawing
// keeps no state: each frame paints from the state the latest render captured, and the
// shell's tick drives the motion by rendering again. UI thread, paint phase.
#pragma once

#include <cstdint>

#include "ui/ui.h"

namespace view {

enum class BuddyVariant : uint8_t { still = 0, gentle = 1, lively = 2 };

struct BuddyState {
  float time = 0;        // seconds of the animation clock (callers pass seconds since start)
  uint8_t variant = 0;   // a BuddyVariant
  uint8_t animate = 0;   // 0: ignore `time`, show a motionless pose
};

// The motion values of one frame, in design units (a square of 112 units centred in the
// canvas; the disc is 100 units across).
struct BuddyMotion {
  float bob = 0;       // B: the camera and its face move down by this much
  float openness = 1;  // E: eye height as a fraction of the full eye
  float sway = 0;      // S: the pupil and glint move right by this much
  float t = 0;         // the clock the arcs follow (0 without animation)
};
BuddyMotion buddy_motion(const BuddyState& state);

// The canvas paint: eleven quads and the smile, and for `lively` two arcs.
void paint_buddy(const BuddyState& state, const ui::Bounds& bounds, ui::Window& window);

// A canvas filling its box (100 % x 100 %) painted by `paint_buddy` with `state`.
ui::Canvas buddy_canvas(BuddyState state);

}  // namespace view
