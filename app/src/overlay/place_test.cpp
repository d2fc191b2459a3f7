/*
 * Tests that `place` turns the work area, placement and scale into a window rectangle and applies
 * it through the scripted window system as position, topmost state, rounded region and a posted
 * WM_SIZE, with no window call at all when the rectangle is unchanged.
 */
#include <gtest/gtest.h>

#include "app/src/overlay/overlay.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "platform/win32/window.h"

namespace overlay {
namespace {

class PlaceTest : public ::testing::Test {
 protected:
  PlaceTest() {
    window_ = windows_.add_window({.title = "Tovra camera overlay", .rect = {0, 0, 128, 128}});
    state_.work_area = {0, 0, 1920, 1040};
    state_.placement_cell = settings::make_placement_cell();
  }

  win32::testing::ScriptedWindowSystem windows_;
  win32::HWND window_ = nullptr;
  Overlay state_;
};

TEST_F(PlaceTest, MovesSizesAndShapesTheWindowOnceForEachNewRectangle) {
  place(state_, window_, 1.0f);
  // The default placement on a 1920 x 1040 work area.
  EXPECT_EQ(state_.placed, (WindowRect{19, 772, 250, 250}));
  const win32::testing::ScriptedWindow& w = windows_.window(window_);
  // The RECT holds right and bottom edges, so 19 + 250 = 269 and 772 + 250 = 1022.
  EXPECT_EQ(w.rect, (win32::RECT{19, 772, 269, 1022}));
  EXPECT_TRUE(w.topmost);
  // The region is one pixel larger than the window on each axis (251 for 250), with a 48 px corner
  // at scale 1.
  EXPECT_EQ(w.region, (win32::RoundRectRegion{0, 0, 251, 251, 48, 48}));
  EXPECT_EQ(windows_.posted, (std::vector<win32::testing::PostedMessage>{
                                 {window_, win32::WM_SIZE, win32::SIZE_RESTORED, win32::MAKELPARAM(250, 250)}}));

  // An unchanged rectangle costs no window call.
  windows_.clear_calls();
  place(state_, window_, 1.0f);
  EXPECT_TRUE(windows_.calls.empty());

  state_.placement.size = 0.14f;
  place(state_, window_, 4.0f);
  EXPECT_EQ(windows_.calls_named("SetWindowPos"), 1u);
  // 145.6 px high, under the 192 px corner of scale 4: the window becomes a circle.
  EXPECT_EQ(windows_.window(window_).region, (win32::RoundRectRegion{0, 0, 147, 147, 145, 145}));
}

TEST_F(PlaceTest, WorkAreaOriginOffsetsTheWindow) {
  state_.work_area = {-1280, 100, 0, 820};
  state_.placement.ratio = 2;
  state_.placement.size = 0.48f;
  state_.placement.x = 0.5f;
  state_.placement.y = 0.5f;
  place(state_, window_, 1.5f);
  // With x and y at 0.5 the window is centred in the 1280 x 720 area: (1280 - 614) / 2 = 333 and
  // (720 - 346) / 2 = 187, both added to the area's origin.
  EXPECT_EQ(state_.placed, (WindowRect{-1280 + 333, 100 + 187, 614, 346}));
  // The corner follows the scale: 48 x 1.5 = 72.
  EXPECT_EQ(windows_.window(window_).region, (win32::RoundRectRegion{0, 0, 615, 347, 72, 72}));
}

// A region the window refuses must still be freed, and the move and resize still happen once.
TEST_F(PlaceTest, AFailedRegionIsDeleted) {
  windows_.set_window_rgn_fails = true;
  place(state_, window_, 1.0f);
  EXPECT_EQ(win32::stand_in::live_region_count(), 0u);
  EXPECT_EQ(windows_.calls_named("SetWindowPos"), 1u);
}

}  // namespace
}  // namespace overlay
