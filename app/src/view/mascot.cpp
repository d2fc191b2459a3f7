/*
 * Computes a pose for each mood at a given time and paints the mascot from two such poses as
 * rounded rectangles on a 24-unit design grid. `paint_mascot` evaluates the previous and the
 * current mood at the same `since_start`, so both poses sway in step. It blends them with a
 * smoothstep over the first 0.24 s of `age`, adds a damped bounce, then draws the body, bumps,
 * feet and eye, and after those the pupil, glint or pause bars that the mood calls for.
 */
#include "app/src/view/mascot.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/src/view/drawing.h"

namespace view {

namespace {

constexpr float kTwoPi = 2 * std::numbers::pi_v<float>;
constexpr float kBlinkCycle = 4.2f;
constexpr float kFadeSeconds = 0.24f;
constexpr float kBounceSeconds = 0.7f;
constexpr ui::Rgba kYellow = ui::rgb(0xFFE76B);
constexpr ui::Rgba kEye = ui::rgb(0x15160F);
constexpr ui::Rgba kRecordingPupil = ui::rgb(0xFF8C8C);

float blink_bump(float c, float centre) {
  const float k = std::max(0.0f, 1 - std::abs(c - centre) / 0.14f);
  return k * k;
}

}  // namespace

MascotPose mascot_pose(uint8_t mood, float time, bool animations) {
  float phi = 0;
  float blink = 0;
  if (animations) {
    // One full turn per second; each mood divides it, so `phi / 4.2f` repeats every 4.2 s.
    phi = kTwoPi * time;
    // fmod keeps the sign of `time`, so a negative time is wrapped into [0, 4.2).
    float c = std::fmod(time, kBlinkCycle);
    if (c < 0) c += kBlinkCycle;
    // Two blinks per cycle, a full one at 2.5 s and a weaker one (0.65) at 2.84 s; capped at 0.92,
    // so at c = 2.5 openness is 0.08 and the eye never shuts fully.
    blink = 0.92f * std::max(blink_bump(c, 2.5f), 0.65f * blink_bump(c, 2.84f));
  }
  const float open = 1 - blink;
  MascotPose p;
  p.openness = open;
  switch (mood) {
    case 0:
      p.offset_x = 0.18f * std::sin(phi / 4.2f);
      p.offset_y = 0.24f * std::sin(phi / 3.2f);
      p.gaze = 1.2f * std::sin(phi / 4.2f);
      break;
    case 1:
      p.offset_y = 0.3f * std::sin(phi / 1.6f);
      p.openness = open * (0.82f + 0.17f * std::sin(phi / 1.6f));
      p.gaze = 0.45f * std::sin(phi / 2.4f);
      break;
    case 2:
      p.offset_y = 0.2f * std::sin(phi / 3.4f);
      p.glint_shift = 0.5f * std::sin(phi / 3.4f);
      break;
    case 3:
      p.offset_y = 0.18f * std::sin(phi / 2.8f);
      p.glint_shift = 0.8f * std::sin(phi / 2.8f);
      break;
    case 4:
      p.offset_y = 0.4f + 0.18f * std::sin(phi / 3.6f);
      // A fixed openness that ignores the blink, like mood 6 below.
      p.openness = 0.25f;
      break;
    case 5:
      p.openness = open * (0.94f + 0.06f * std::sin(phi / 2));
      p.glint_shift = 0.45f * std::sin(phi / 2);
      break;
    case 6:
      p.offset_y = 0.12f * std::sin(phi / 3.6f);
      p.openness = 0.72f;
      break;
    case 7:
      p.offset_y = 0.25f;
      p.openness = open * 0.7f;
      p.gaze = -0.65f;
      break;
    default:
      break;
  }
  return p;
}

void paint_mascot(const MascotState& state, const ui::Bounds& bounds, ui::Window& window) {
  const bool animations = state.animations != 0;
  const float age = std::max(0.0f, state.age);
  // Linear fade progress from 0 to 1; with animations off it is 1 at once, so the new pose shows
  // without blending.
  const float b = animations ? std::clamp(age / kFadeSeconds, 0.0f, 1.0f) : 1.0f;
  // Smoothstep 3b² − 2b³: age 0.06 gives b = 0.25 and f = 0.156, and age 0.12 gives 0.5 and 0.5.
  const float f = (3 - 2 * b) * b * b;
  const MascotPose from = mascot_pose(state.previous_mood, state.since_start, animations);
  const MascotPose to = mascot_pose(state.mood, state.since_start, animations);
  auto mix = [f](float x, float y) { return x + (y - x) * f; };
  MascotPose p{mix(from.offset_x, to.offset_x), mix(from.offset_y, to.offset_y), mix(from.openness, to.openness),
               mix(from.gaze, to.gaze), mix(from.glint_shift, to.glint_shift)};
  // A damped sine whose first swing is negative, that is upward: at age 0.1 it adds 0.45 × 0.497 ×
  // −0.974 ≈ −0.22 units. It is cut off at 0.7 s.
  if (animations && age < kBounceSeconds) p.offset_y += 0.45f * std::exp(-7 * age) * std::sin(-18 * age);

  const DesignGrid g(bounds, 24);
  const float x = p.offset_x;
  const float y = p.offset_y;
  const float o = p.openness;
  g.rect(window, x - 9, y - 6, 18, 14, 5, kYellow);           // body
  g.rect(window, x + 2, y - 9, 6, 5, 2, kYellow);             // top-right bump
  g.rect(window, x - 7, y - 8, 4, 3, 1.5f, kYellow);          // top-left bump
  g.rect(window, x - 6, y + 7, 3, 2, 1, kYellow);             // left foot
  g.rect(window, x + 3, y + 7, 3, 2, 1, kYellow);             // right foot
  // Top at y + 1 − 5o and height 10o keep the eye centred on y + 1 at every openness; the radius
  // shrinks with it, so a narrow eye stays a rounded slit.
  g.rect(window, x - 5, y + 1 - 5 * o, 10, 10 * o, 5 * o, kEye);  // eye

  switch (state.mood) {
    // Returning here skips the pupil and the glint.
    case 4:  // a closed, sleepy eye
      return;
    case 6:  // pause bars inside the eye
      g.rect(window, x - 2.5f, y - 1.5f, 1.5f, 5, 0.6f, kYellow);
      g.rect(window, x + 1, y - 1.5f, 1.5f, 5, 0.6f, kYellow);
      return;
    default:
      break;
  }
  // The pupil shares the eye's centre line y + 1, scales with openness and moves sideways by the
  // gaze.
  g.rect(window, x + p.gaze - 2, y + 1 - 2 * o, 4, 4 * o, 2 * o, state.mood == 5 ? kRecordingPupil : kYellow);
  // Only moods 2 and 3 set `glint_shift`, and only they draw the glint.
  if (state.mood == 2 || state.mood == 3) g.rect(window, x + p.glint_shift - 3.5f, y - 2.4f, 1.3f, 1.3f * o, 0.65f, kYellow);
}

// The state is taken by value and handed to `state_canvas` with the paint.
ui::Canvas mascot_canvas(MascotState state) { return state_canvas(state, paint_mascot); }

}  // namespace view
