// The mascot of the resting pill: a yellow block creature with one large eye whose pose
// tells the camera's mood (0 no phone, 1 phone arriving or recording starting, 2 phone
// present, 3 live, 4 paused, 5 recording, 6 recording paused, 7 trouble). It blinks, sways,
// cross-fades from the previous mood's pose over 0.24 s and bounces after a change. No state
// of its own: each frame paints from what the latest render captured. UI thread, paint phase.
#pragma once

#include <cstdint>

#include "ui/ui.h"

namespace view {

struct MascotState {
  float age = 0;          // seconds since the mood last changed
  float since_start = 0;  // seconds since the program started
  uint8_t previous_mood = 0;
  uint8_t mood = 0;
  uint8_t animations = 0;  // 0 or 1
};

// In design units (a square of 24 units centred in the canvas) or as a fraction.
struct MascotPose {
  float offset_x = 0;
  float offset_y = 0;  // positive is down
  float openness = 1;  // eye height as a fraction of the full eye
  float gaze = 0;      // pupil shift
  float glint_shift = 0;
};

MascotPose mascot_pose(uint8_t mood, float time, bool animations);

// The canvas paint: at most eight quads.
void paint_mascot(const MascotState& state, const ui::Bounds& bounds, ui::Window& window);

// A canvas filling its box painted by `paint_mascot` with `state`.
ui::Canvas mascot_canvas(MascotState state);

}  // namespace view
