/*
 * Works out one frame's motion from a `BuddyState` and paints the camera buddy on a 112-unit
 * design grid. `buddy_motion` turns the variant and the clock into bob, eye openness, sway and the
 * arc clock. `paint_buddy` calls it afresh on every paint and places each quad by those values,
 * then strokes the smile, and for `lively` two circling arcs. `buddy_canvas` hands a copy of the
 * state to a canvas that repaints from it.
 */
#include "app/src/view/buddy.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/src/view/drawing.h"

namespace view {

namespace {

constexpr float kTwoPi = 2 * std::numbers::pi_v<float>;
constexpr ui::Rgba kYellow = ui::rgb(0xFFE76B);
constexpr ui::Rgba kInk = ui::rgb(0x15160F);
constexpr ui::Rgba kArc = ui::rgba(0xFFE76B88);

// Any byte other than 1 or 2 falls back to `still`, so an out-of-range variant draws the still
// pose.
BuddyVariant variant_of(uint8_t v) {
  if (v == 1) return BuddyVariant::gentle;
  if (v == 2) return BuddyVariant::lively;
  return BuddyVariant::still;
}

}  // namespace

BuddyMotion buddy_motion(const BuddyState& state) {
  const BuddyVariant variant = variant_of(state.variant);
  const bool lively = variant == BuddyVariant::lively;
  const bool gentle = variant == BuddyVariant::gentle;
  BuddyMotion m;
  // Without animation t is 0, so every sine term is 0 and the arcs start at angle 0.
  m.t = state.animate == 1 ? state.time : 0.0f;
  const float t = m.t;
  if (gentle) m.bob = std::sin(kTwoPi * t / 4.8f) * 0.5f;
  if (lively) m.bob = std::sin(kTwoPi * t / 4.8f) * 1.1f;
  float k = 0;
  if (state.animate == 1) {
    const float period = lively ? 2.8f : 6.4f;
    const float centre = lively ? 2.38f : 4.78f;
    // `fmod` keeps the sign of t, so a negative time is shifted into [0, period) and blinks repeat
    // before the clock's start. For example, a lively t of -0.42 gives -0.42 + 2.8 = 2.38, the
    // blink centre.
    float c = std::fmod(t, period);
    if (c < 0) c += period;
    // A triangle 0.15 s wide on each side of the centre, squared to sharpen it: k is 1 at the
    // centre and 0 outside the window.
    k = std::max(0.0f, 1 - std::abs(c - centre) / 0.15f);
    k *= k;
  }
  // Gentle rests at 0.62 open and the others at 1, and both close to 0.06 at k = 1 (0.62 - 0.56 =
  // 0.06). The 0.06 floor keeps the eye from vanishing.
  m.openness = gentle ? std::max(0.06f, 0.62f - 0.56f * k) : std::max(0.06f, 1 - 0.94f * k);
  if (gentle) m.sway = 0.9f * std::sin(kTwoPi * t / 6.4f);
  if (lively) m.sway = 3 * std::sin(kTwoPi * t / 2.8f);
  return m;
}

void paint_buddy(const BuddyState& state, const ui::Bounds& bounds, ui::Window& window) {
  const BuddyMotion m = buddy_motion(state);
  const float b = m.bob;
  const float e = m.openness;
  const float s = m.sway;
  const DesignGrid g(bounds, 112);

  g.rect(window, -50, -50, 100, 100, 50, kYellow);           // disc
  g.rect(window, -24, 26 + b, 11, 10, 5, kInk);              // left foot
  g.rect(window, 13, 26 - b, 11, 10, 5, kInk);               // right foot
  g.rect(window, -31, b - 17, 62, 46, 13, kInk);             // camera body
  g.rect(window, -25, b - 26, 13, 6, 3, kInk);               // hump
  g.rect(window, -21, b - 21, 5, 7, 1, kInk);                // hump neck
  g.rect(window, 12, b - 31, 19, 19, 6, kInk);               // flash housing
  g.rect(window, 16, b - 27, 11, 10, 3, kYellow);            // flash
  // Heights scale by e while each top moves with it, so the eye stays centred 3 units below the
  // bob. The rim's radius shrinks with e, but the pupil's stays 11.
  g.rect(window, s / 4 - 17, b + 3 - 17 * e, 34, 34 * e, 17 * e, kYellow);  // lens rim
  g.rect(window, s - 11, b + 3 - 11 * e, 22, 22 * e, 11, kInk);             // pupil
  g.rect(window, s - 7, b + 3 - 8 * e, 6, 6 * e, 3, kYellow);               // glint

  ui::PathBuilder smile = ui::PathBuilder::stroke(2.4f * g.unit());
  smile.move_to(g.at(-8, 21 + b)).quad_to(g.at(0, 29 + b), g.at(8, 21 + b));
  if (auto path = smile.build()) window.paint_path(*path, kYellow);

  if (variant_of(state.variant) != BuddyVariant::lively) return;
  for (float k : {0.0f, 0.5f}) {
    ui::PathBuilder arc = ui::PathBuilder::stroke(1.1f * g.unit());
    for (int i = 0; i < 24; ++i) {
      // Each arc has 24 points spanning 23/240 of a turn. The two arcs sit half a turn apart and
      // go round once every 2.8 s.
      const float a = (m.t / 2.8f + k + static_cast<float>(i) / 240) * kTwoPi;
      const ui::Point p = g.at(55 * std::cos(a), 55 * std::sin(a));
      if (i == 0) {
        arc.move_to(p);
      } else {
        arc.line_to(p);
      }
    }
    if (auto path = arc.build()) window.paint_path(*path, kArc);
  }
}

ui::Canvas buddy_canvas(BuddyState state) { return state_canvas(state, paint_buddy); }

}  // namespace view
