// The mascot and buddy drawings: poses and motion as tables, and the shapes they paint.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "app/src/view/buddy.h"
#include "app/src/view/mascot.h"
#include "app/src/view/kit_testing.h"

namespace view {
namespace {

using testing::Painted;
using testing::paint_on_canvas;

constexpr float kEps = 1e-4f;

struct PoseCase {
  uint8_t mood;
  float time;
  bool animations;
  MascotPose pose;
};

TEST(MascotPose, FollowsTheMoodTable) {
  const float s = std::sin(2 * std::numbers::pi_v<float> * 1.0f / 3.2f);  // mood 0's bob at t = 1
  const PoseCase cases[] = {
      // Still: every mood at phi = 0.
      {0, 7.3f, false, {0, 0, 1, 0, 0}},
      {1, 7.3f, false, {0, 0, 0.82f, 0, 0}},
      {2, 7.3f, false, {0, 0, 1, 0, 0}},
      {3, 7.3f, false, {0, 0, 1, 0, 0}},
      {4, 7.3f, false, {0, 0.4f, 0.25f, 0, 0}},
      {5, 7.3f, false, {0, 0, 0.94f, 0, 0}},
      {6, 7.3f, false, {0, 0, 0.72f, 0, 0}},
      {7, 7.3f, false, {0, 0.25f, 0.7f, -0.65f, 0}},
      // Moving, between blinks.
      {0, 1, true, {0.18f * std::sin(2 * std::numbers::pi_v<float> / 4.2f), 0.24f * s, 1,
                    1.2f * std::sin(2 * std::numbers::pi_v<float> / 4.2f), 0}},
      {3, 0.7f, true, {0, 0.18f, 1, 0, 0.8f}},  // a quarter of its 2.8 s period
      // The blinks: 8 % open at 2.5 s, about 40 % at 2.84 s, in every 4.2 s cycle, also
      // before the start of the clock.
      {0, 2.5f, true, {0.18f * std::sin(2 * std::numbers::pi_v<float> * 2.5f / 4.2f), 0.24f * std::sin(2 * std::numbers::pi_v<float> * 2.5f / 3.2f), 0.08f,
                       1.2f * std::sin(2 * std::numbers::pi_v<float> * 2.5f / 4.2f), 0}},
      {7, 2.5f + 4.2f, true, {0, 0.25f, 0.08f * 0.7f, -0.65f, 0}},
      {7, 2.5f - 4.2f, true, {0, 0.25f, 0.08f * 0.7f, -0.65f, 0}},
      {7, 2.84f, true, {0, 0.25f, (1 - 0.92f * 0.65f) * 0.7f, -0.65f, 0}},
      {7, 2.5f + 0.14f, true, {0, 0.25f, 0.7f, -0.65f, 0}},  // the first blink is over
      // Sleepy and paused eyes never blink.
      {4, 2.5f, true, {0, 0.4f + 0.18f * std::sin(2 * std::numbers::pi_v<float> * 2.5f / 3.6f), 0.25f, 0, 0}},
      {6, 2.5f, true, {0, 0.12f * std::sin(2 * std::numbers::pi_v<float> * 2.5f / 3.6f), 0.72f, 0, 0}},
  };
  for (const PoseCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mood " << int(c.mood) << " at " << c.time << (c.animations ? " moving" : ""));
    const MascotPose p = mascot_pose(c.mood, c.time, c.animations);
    EXPECT_NEAR(p.offset_x, c.pose.offset_x, 1e-3);
    EXPECT_NEAR(p.offset_y, c.pose.offset_y, 1e-3);
    EXPECT_NEAR(p.openness, c.pose.openness, 1e-3);
    EXPECT_NEAR(p.gaze, c.pose.gaze, 1e-3);
    EXPECT_NEAR(p.glint_shift, c.pose.glint_shift, 1e-3);
  }
}

// The eye quad (the sixth) of a painted mascot, in units of a 24 x 24 canvas at scale 1.
ui::Bounds eye_of(const Painted& p) { return p.quads.at(5).bounds; }

Painted mascot(MascotState state, ui::Bounds canvas = {{0, 0}, {24, 24}}) {
  return paint_on_canvas(canvas, {canvas.right() + 4, canvas.bottom() + 4}, 1,
                         [state](const ui::Bounds& b, ui::Window& w) { paint_mascot(state, b, w); });
}

TEST(PaintMascot, PaintsTheShapesOfTheCurrentMood) {
  struct ShapeCase {
    uint8_t mood;
    size_t quads;
    ui::Rgba last;
  };
  const ShapeCase cases[] = {
      {0, 7, ui::rgb(0xFFE76B)},  // pupil
      {1, 7, ui::rgb(0xFFE76B)},
      {2, 8, ui::rgb(0xFFE76B)},  // pupil and glint
      {3, 8, ui::rgb(0xFFE76B)},
      {4, 6, ui::rgb(0x15160F)},  // the eye alone
      {5, 7, ui::rgb(0xFF8C8C)},  // a red pupil while recording
      {6, 8, ui::rgb(0xFFE76B)},  // two pause bars
      {7, 7, ui::rgb(0xFFE76B)},
  };
  for (const ShapeCase& c : cases) {
    Painted p = mascot({1, 3, c.mood, c.mood, 0});
    ASSERT_EQ(p.quads.size(), c.quads) << int(c.mood);
    EXPECT_EQ(p.quads.back().background, c.last) << int(c.mood);
    EXPECT_TRUE(p.paths.empty());
  }
  // Body of a still mood 0: (-9, -6) from the centre, 18 x 14, radius 5.
  Painted still = mascot({1, 3, 0, 0, 0});
  EXPECT_EQ(still.quads[0].bounds, (ui::Bounds{{3, 6}, {18, 14}}));
  EXPECT_EQ(still.quads[0].corner_radii, ui::Corners<float>::all(5));
  // Mood 6's bars sit inside the eye.
  Painted bars = mascot({1, 3, 6, 6, 0});
  EXPECT_EQ(bars.quads[6].bounds, (ui::Bounds{{9.5f, 10.5f}, {1.5f, 5}}));
  EXPECT_EQ(bars.quads[7].bounds, (ui::Bounds{{13, 10.5f}, {1.5f, 5}}));
}

TEST(PaintMascot, CrossFadesFromThePreviousMoodAndBounces) {
  // Age 0: the previous mood's pose (sleepy eye 0.25 open, 0.4 lower), the new mood's shapes.
  Painted start = mascot({0, 5, 4, 0, 1});
  EXPECT_EQ(start.quads.size(), 7u);
  const MascotPose sleepy = mascot_pose(4, 5, true);
  EXPECT_NEAR(eye_of(start).size.height, 10 * sleepy.openness, kEps);
  EXPECT_NEAR(start.quads[0].bounds.origin.y, 12 + sleepy.offset_y - 6, kEps);
  // From 0.24 s on: the new pose, plus the bounce until 0.7 s.
  for (float age : {0.24f, 0.5f, 0.7f, 3.0f}) {
    Painted p = mascot({age, 5, 4, 0, 1});
    const MascotPose awake = mascot_pose(0, 5, true);
    const float bounce = age < 0.7f ? 0.45f * std::exp(-7 * age) * std::sin(-18 * age) : 0;
    EXPECT_NEAR(eye_of(p).size.height, 10 * awake.openness, kEps) << age;
    EXPECT_NEAR(p.quads[0].bounds.origin.y, 12 + awake.offset_y + bounce - 6, kEps) << age;
  }
  // Halfway through the fade, smoothstep 0.5.
  Painted half = mascot({0.12f, 5, 4, 0, 1});
  EXPECT_NEAR(eye_of(half).size.height, 10 * (0.25f + (mascot_pose(0, 5, true).openness - 0.25f) * 0.5f), kEps);
  // Without animations: the current pose at once, no bounce, no blink.
  Painted still = mascot({0, 2.5f, 4, 7, 0});
  EXPECT_NEAR(eye_of(still).size.height, 7, kEps);
  EXPECT_NEAR(still.quads[0].bounds.origin.y, 12 + 0.25f - 6, kEps);
}

TEST(PaintMascot, KeepsTheFigureSquareAndCentredOnAWideCanvas) {
  Painted p = mascot({1, 3, 0, 0, 0}, {{10, 5}, {96, 48}});
  // One unit is 2 px; the centre is (58, 29).
  EXPECT_EQ(p.quads[0].bounds, (ui::Bounds{{58 - 18, 29 - 12}, {36, 28}}));
}

struct MotionCase {
  const char* name;
  BuddyState state;
  float bob, openness, sway;
};

TEST(BuddyMotion, FollowsTheVariantAndTheClock) {
  const float two_pi = 2 * std::numbers::pi_v<float>;
  const MotionCase cases[] = {
      {"still", {12.3f, 0, 0}, 0, 1, 0},
      {"gentle without motion", {12.3f, 1, 0}, 0, 0.62f, 0},
      {"lively without motion", {12.3f, 2, 0}, 0, 1, 0},
      {"still blinking", {4.78f, 0, 1}, 0, 0.06f, 0},
      {"still blinking a cycle later", {4.78f + 6.4f, 0, 1}, 0, 0.06f, 0},
      {"still after its blink", {4.78f + 0.15f, 0, 1}, 0, 1, 0},
      {"gentle", {1.2f, 1, 1}, 0.5f, 0.62f, 0.9f * std::sin(two_pi * 1.2f / 6.4f)},
      {"gentle blinking", {4.78f, 1, 1}, 0.5f * std::sin(two_pi * 4.78f / 4.8f), 0.06f,
       0.9f * std::sin(two_pi * 4.78f / 6.4f)},
      {"lively", {0.7f, 2, 1}, 1.1f * std::sin(two_pi * 0.7f / 4.8f), 1, 3},
      {"lively blinking before the start", {2.38f - 2.8f, 2, 1}, 1.1f * std::sin(two_pi * (2.38f - 2.8f) / 4.8f),
       0.06f, 3 * std::sin(two_pi * (2.38f - 2.8f) / 2.8f)},
  };
  for (const MotionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BuddyMotion m = buddy_motion(c.state);
    EXPECT_NEAR(m.bob, c.bob, 1e-3);
    EXPECT_NEAR(m.openness, c.openness, 1e-3);
    EXPECT_NEAR(m.sway, c.sway, 1e-3);
  }
}

Painted buddy(BuddyState state, ui::Bounds canvas = {{0, 0}, {112, 112}}) {
  return paint_on_canvas(canvas, {canvas.right(), canvas.bottom()}, 1,
                         [state](const ui::Bounds& b, ui::Window& w) { paint_buddy(state, b, w); });
}

TEST(PaintBuddy, PaintsElevenQuadsTheSmileAndForLivelyTheArcs) {
  Painted still = buddy({0, 0, 0});
  ASSERT_EQ(still.quads.size(), 11u);
  EXPECT_EQ(still.paths.size(), 1u);
  // The lens rim a full 34-unit circle centred 3 units below the centre, the pupil 22 units.
  EXPECT_EQ(still.quads[8].bounds, (ui::Bounds{{56 - 17, 59 - 17}, {34, 34}}));
  EXPECT_EQ(still.quads[9].bounds, (ui::Bounds{{56 - 11, 59 - 11}, {22, 22}}));
  EXPECT_EQ(still.quads[0].corner_radii, ui::Corners<float>::all(50));

  Painted gentle = buddy({0, 1, 0});
  EXPECT_NEAR(gentle.quads[8].bounds.size.height, 21.08f, kEps);
  EXPECT_NEAR(gentle.quads[9].bounds.size.height, 13.64f, kEps);
  EXPECT_EQ(gentle.quads[9].corner_radii, ui::Corners<float>::all(11));  // however flat
  EXPECT_EQ(gentle.paths.size(), 1u);

  // Lively without motion still draws both arcs, from angles 0 and pi.
  Painted lively = buddy({5, 2, 0});
  ASSERT_EQ(lively.paths.size(), 3u);
  EXPECT_EQ(lively.paths[1].color, ui::rgba(0xFFE76B88));
  const ui::PathVerb& first = lively.paths[1].verbs.front();
  const ui::PathVerb& second = lively.paths[2].verbs.front();
  EXPECT_NEAR(first.p[0].x, 56 + 55, 1e-3);
  EXPECT_NEAR(first.p[0].y, 56, 1e-3);
  EXPECT_NEAR(second.p[0].x, 56 - 55, 1e-3);
  EXPECT_EQ(lively.paths[1].verbs.size(), 24u);

  // At the blink's peak the rim is 2.04 units tall and the pupil 1.32.
  Painted blink = buddy({4.78f, 0, 1});
  EXPECT_NEAR(blink.quads[8].bounds.size.height, 2.04f, 1e-3);
  EXPECT_NEAR(blink.quads[9].bounds.size.height, 1.32f, 1e-3);
}

TEST(PaintBuddy, KeepsTheFigureRoundOnATallCanvas) {
  Painted p = buddy({0, 0, 0}, {{0, 0}, {56, 112}});
  // Half a pixel per unit, centred at (28, 56).
  EXPECT_EQ(p.quads[0].bounds, (ui::Bounds{{3, 31}, {50, 50}}));
}

}  // namespace
}  // namespace view
