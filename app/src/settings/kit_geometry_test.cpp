/*
 * Checks the scrollbar, slider, read-out and switch-knob rules in kit_geometry.h against tables of
 * worked numbers. Most scrollbar cases use a 400 px track and viewport over 3600 px of hidden
 * content, which gives a 40 px thumb (400 / 4000 × 400) and 360 px of thumb travel. Each
 * parameterised suite prints its cases by name, both through PrintTo and through the name
 * generator, so a failing row names itself.
 */
#include "app/src/settings/kit_geometry.h"

#include <gtest/gtest.h>

namespace settings {
namespace {

// One row of the thumb-length table: the three inputs and the length expected back.
struct ThumbCase {
  const char* name;
  float track, viewport, max_offset;
  float length;
};
// gtest calls this to print a parameter, so failure output shows the case name rather than the raw
// bytes of the struct.
void PrintTo(const ThumbCase& c, std::ostream* os) { *os << c.name; }

class ThumbLength : public ::testing::TestWithParam<ThumbCase> {};

TEST_P(ThumbLength, IsProportionalWithinItsBounds) {
  const ThumbCase& c = GetParam();
  EXPECT_FLOAT_EQ(thumb_length(c.track, c.viewport, c.max_offset), c.length);
}

// tenth_of_the_page is 400 / (400 + 3600) × 400 = 40. long_page_floor would be about 3.96 px, so
// it is raised to 28. track_shorter_than_floor is capped at the 20 px track. empty_viewport has no
// visible part, so only the 28 px floor is left.
INSTANTIATE_TEST_SUITE_P(Table, ThumbLength,
                         ::testing::Values(ThumbCase{"tenth_of_the_page", 400, 400, 3600, 40},
                                           ThumbCase{"long_page_floor", 400, 400, 40000, 28},
                                           ThumbCase{"half_the_page", 300, 300, 300, 150},
                                           ThumbCase{"no_scroll_fills_track", 300, 300, 0, 300},
                                           ThumbCase{"track_shorter_than_floor", 20, 400, 3600, 20},
                                           ThumbCase{"empty_viewport", 400, 0, 0, 28}),
                         [](const auto& info) { return std::string(info.param.name); });

// The cut-off is strictly above one pixel: M = 1 still gives no thumb, while M = 1.5 does.
TEST(ThumbBounds, NothingUntilThePageScrollsMoreThanOnePixel) {
  const ui::Bounds canvas{{100, 50}, {16, 400}};
  EXPECT_FALSE(thumb_bounds(canvas, 400, 0, 0));
  EXPECT_FALSE(thumb_bounds(canvas, 400, 1, 0));
  EXPECT_TRUE(thumb_bounds(canvas, 400, 1.5f, 0));
}

TEST(ThumbBounds, RunsFromTheTopToTheBottomOfTheTrack) {
  const ui::Bounds canvas{{100, 50}, {16, 400}};
  struct Case {
    float scroll;
    float top;
  };
  // The top moves linearly over the 360 px of travel, so S = 1800 (half of M) puts it 180 px below
  // the canvas top at y 50. Scroll values outside [0, M] clamp, so -20 gives the top and 9000
  // gives the bottom.
  for (Case c : {Case{0, 50}, Case{1800, 50 + 180}, Case{3600, 50 + 360}, Case{-20, 50}, Case{9000, 50 + 360}}) {
    auto thumb = thumb_bounds(canvas, 400, 3600, c.scroll);
    ASSERT_TRUE(thumb);
    EXPECT_FLOAT_EQ(thumb->top(), c.top) << c.scroll;
    // The thumb is 4 px wide and sits 6 px in from the canvas's left edge at x 100.
    EXPECT_FLOAT_EQ(thumb->left(), 106);
    EXPECT_FLOAT_EQ(thumb->size.width, 4);
    EXPECT_FLOAT_EQ(thumb->size.height, 40);
  }
  // At S = M the thumb's bottom edge meets the track's.
  EXPECT_FLOAT_EQ(thumb_bounds(canvas, 400, 3600, 3600)->bottom(), canvas.bottom());
}

// H = 400 at y 8, V = 400, M = 3600: the thumb is 40 px.
struct PressCase {
  const char* name;
  // The pointer's y in window px; the track itself starts at y 8.
  float pointer_y;  // window px
  float scroll;
  float expected;
};
void PrintTo(const PressCase& c, std::ostream* os) { *os << c.name; }

class ScrollbarPress : public ::testing::TestWithParam<PressCase> {};

TEST_P(ScrollbarPress, JumpsOnlyWhenTheThumbIsMissed) {
  const PressCase& c = GetParam();
  // The track is 400 px tall and starts at y 8. The viewport is 400 px and M is 3600, so the thumb
  // covers S / 10 to S / 10 + 40 within the track.
  EXPECT_FLOAT_EQ(scroll_after_press(c.pointer_y, 8, 400, 400, 3600, c.scroll), c.expected);
}

// At S = 1800 the thumb spans track y 180 to 220, and both edges keep the scroll unchanged.
// below_the_thumb puts the centre at 200: (200 − 20) / 360 × 3600 = 1800. near_the_top gives (5 −
// 20) < 0, which clamps to 0. A press 492 px down, past the canvas, clamps to M.
INSTANTIATE_TEST_SUITE_P(Table, ScrollbarPress,
                         ::testing::Values(PressCase{"on_the_thumb", 8 + 20, 0, 0},
                                           PressCase{"thumb_top_edge", 8 + 180, 1800, 1800},
                                           PressCase{"thumb_bottom_edge", 8 + 220, 1800, 1800},
                                           // Below the thumb: its centre comes under the pointer.
                                           PressCase{"below_the_thumb", 8 + 200, 0, (200 - 20) / 360.0f * 3600},
                                           PressCase{"above_the_thumb", 8 + 100, 3600, (100 - 20) / 360.0f * 3600},
                                           PressCase{"near_the_top_clamps", 8 + 5, 3600, 0},
                                           PressCase{"near_the_bottom_clamps", 8 + 399, 0, 3600},
                                           PressCase{"outside_the_canvas", 500, 0, 3600}),
                         [](const auto& info) { return std::string(info.param.name); });

// With M = 0 there is nothing to scroll, so both a press and a 120 px drag return 0.
TEST(ScrollbarPress, APageThatCannotScrollStaysAtTheTop) {
  EXPECT_FLOAT_EQ(scroll_after_press(300, 8, 400, 400, 0, 0), 0);
  EXPECT_FLOAT_EQ(scroll_after_drag(0, 120, 400, 400, 0), 0);
}

// Each pointer pixel moves M / travel = 3600 / 360 = 10 scroll px. So 1000 − 360 = 640, 3500 + 360
// clamps to 3600, and 100 − 360 clamps to 0.
TEST(ScrollbarDrag, ThirtySixPixelsScrollThreeHundredSixty) {
  EXPECT_FLOAT_EQ(scroll_after_drag(0, 36, 400, 400, 3600), 360);
  EXPECT_FLOAT_EQ(scroll_after_drag(1000, -36, 400, 400, 3600), 640);
  EXPECT_FLOAT_EQ(scroll_after_drag(3500, 36, 400, 400, 3600), 3600);
  EXPECT_FLOAT_EQ(scroll_after_drag(100, -36, 400, 400, 3600), 0);
}

// One slider row: the pointer's window x and the size expected for it.
struct SliderCase {
  const char* name;
  float pointer_x;
  float size;
};
void PrintTo(const SliderCase& c, std::ostream* os) { *os << c.name; }

class SliderPress : public ::testing::TestWithParam<SliderCase> {};

// A track from x 40, 200 px wide.
TEST_P(SliderPress, MapsTheTrackOntoTheSizeRange) {
  const SliderCase& c = GetParam();
  // The track runs from x 40 to 240. The middle case at x 140 is halfway, so it gives 0.14 + 0.5 ×
  // 0.34 = 0.31. EXPECT_NEAR allows for float rounding in that sum.
  auto size = slider_size(c.pointer_x, 40, 200);
  ASSERT_TRUE(size);
  EXPECT_NEAR(*size, c.size, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Table, SliderPress,
                         ::testing::Values(SliderCase{"left_end", 40, 0.14f}, SliderCase{"middle", 140, 0.31f},
                                           SliderCase{"right_end", 240, 0.48f}, SliderCase{"left_of_track", 0, 0.14f},
                                           SliderCase{"right_of_track", 900, 0.48f}),
                         [](const auto& info) { return std::string(info.param.name); });

// The width bound is inclusive at 1 px: 0.5 and 0 give no size, 1 gives one.
TEST(SliderPress, ATrackNarrowerThanOnePixelGivesNoSize) {
  EXPECT_FALSE(slider_size(40, 40, 0.5f));
  EXPECT_FALSE(slider_size(40, 40, 0));
  EXPECT_TRUE(slider_size(40, 40, 1));
}

TEST(SliderFraction, ClampsOutsideTheRange) {
  struct Case {
    float size, fraction;
  };
  // The fraction is (size − 0.14) / 0.34, so 0.31 maps to 0.5, and 0.05 and 0.9 clamp to 0 and 1.
  for (Case c : {Case{0.14f, 0}, Case{0.31f, 0.5f}, Case{0.48f, 1}, Case{0.05f, 0}, Case{0.9f, 1}}) {
    EXPECT_NEAR(slider_fraction(c.size), c.fraction, 1e-6) << c.size;
  }
}

TEST(SizeReadout, RoundsToAWholePercent) {
  EXPECT_EQ(size_readout(0.24f), "24%");
  EXPECT_EQ(size_readout(0.14f), "14%");
  EXPECT_EQ(size_readout(0.48f), "48%");
  // 30.5 % reads "31", so the value is rounded rather than cut off; 33.49 % reads "33".
  EXPECT_EQ(size_readout(0.305f), "31%");
  EXPECT_EQ(size_readout(0.3349f), "33%");
}

// The knob is 16 px wide. Off, it sits at 3. On, it sits at 38 − 16 − 3 = 19, which leaves the
// same 3 px on the right.
TEST(KnobLeft, SitsThreePixelsInsideTheTrackOnEitherSide) {
  EXPECT_FLOAT_EQ(knob_left(false), 3);
  EXPECT_FLOAT_EQ(knob_left(true), 19);
  EXPECT_FLOAT_EQ(38 - (knob_left(true) + 16), 3);
}

}  // namespace
}  // namespace settings
