#include "app/src/overlay/geometry.h"

#include <cmath>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

namespace overlay {
namespace {

Placement placement(float size, float x, float y, uint64_t ratio, Layout layout = Layout::Bubble) {
  Placement p;
  p.layout = layout;
  p.size = size;
  p.x = x;
  p.y = y;
  p.ratio = ratio;
  return p;
}

struct RectCase {
  const char* name;
  Placement placement;
  int32_t left, top;
  float W, H;
  WindowRect expected;
};
void PrintTo(const RectCase& c, std::ostream* os) { *os << c.name; }

class WindowRectTest : public ::testing::TestWithParam<RectCase> {};

TEST_P(WindowRectTest, PlacesTheWindowInsideTheWorkArea) {
  const RectCase& c = GetParam();
  EXPECT_EQ(window_rect(c.placement, c.left, c.top, c.W, c.H), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowRectTest,
    ::testing::Values(
        // S = 1040, m = 18.72, h = w = 249.6: 250 x 250 at (19, 772) from the work area's corner.
        RectCase{"DefaultOn1920x1040", placement(0.24f, 0.0f, 1.0f, 0), 0, 0, 1920, 1040, {19, 772, 250, 250}},
        RectCase{"OffsetWorkArea", placement(0.24f, 0.0f, 1.0f, 0), 100, 40, 1920, 1040, {119, 812, 250, 250}},
        // h = 345.6, w = 614.4, centred.
        RectCase{"WideLargestCentred", placement(0.48f, 0.5f, 0.5f, 2), 0, 0, 1280, 720, {333, 187, 614, 346}},
        // The layout pins one axis whatever x or y say.
        RectCase{"RightPin", placement(0.24f, 0.0f, 0.5f, 0, Layout::Right), 0, 0, 1280, 720, {1094, 274, 173, 173}},
        RectCase{"LeftPin", placement(0.24f, 0.7f, 0.5f, 0, Layout::Left), 0, 0, 1280, 720, {13, 274, 173, 173}},
        RectCase{"TopPin", placement(0.24f, 0.5f, 0.9f, 0, Layout::Top), 0, 0, 1280, 720, {554, 13, 173, 173}},
        RectCase{"BottomPin", placement(0.24f, 0.5f, 0.1f, 0, Layout::Bottom), 0, 0, 1280, 720, {554, 534, 173, 173}},
        // A portrait picture; a ratio past the table takes the table's last row.
        RectCase{"Portrait", placement(0.48f, 0.0f, 0.0f, 3), 0, 0, 1280, 720, {13, 13, 194, 346}},
        RectCase{"RatioPastTable", placement(0.48f, 0.0f, 0.0f, 9), 0, 0, 1280, 720, {13, 13, 194, 346}}),
    [](const auto& info) { return info.param.name; });

TEST(Geometry, RoundingGoesAwayFromZeroAndSaturates) {
  EXPECT_EQ(round_saturating(2.5f), 3);
  EXPECT_EQ(round_saturating(-2.5f), -3);
  EXPECT_EQ(round_saturating(1e20f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(round_saturating(-1e20f), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(round_saturating(std::numeric_limits<float>::quiet_NaN()), 0);
  Placement p = placement(0.24f, 1.0f, 1.0f, 0);
  WindowRect r = window_rect(p, std::numeric_limits<int32_t>::max() - 10, 0, 1280, 720);
  EXPECT_EQ(r.x, std::numeric_limits<int32_t>::max());
}

TEST(Geometry, CornerDiameterIsTheSmallerOfTheScaledRadiusAndTheSides) {
  EXPECT_EQ(corner_diameter(1.0f, 250, 250), 48);
  EXPECT_EQ(corner_diameter(1.5f, 250, 250), 72);
  // A window smaller than the corner diameter becomes an ellipse.
  EXPECT_EQ(corner_diameter(1.0f, 40.9f, 60), 40);
  EXPECT_EQ(corner_diameter(2.0f, 300, 30.5f), 30);
}

// The right and bottom edges of a rectangle.
int32_t right(const WindowRect& r) { return r.x + r.width; }
int32_t bottom(const WindowRect& r) { return r.y + r.height; }

constexpr float kW = 1920, kH = 1040;

TEST(Frame, KeepsTheAnchorPointAndClampsTheSize) {
  Placement start = placement(0.24f, 0.5f, 0.5f, 0);
  WindowRect before = window_rect(start, 0, 0, kW, kH);

  // Grown about the bottom-right corner: that corner stays.
  Placement grown = frame(start, kW, kH, 0.30f, 1.0f, 1.0f);
  WindowRect after = window_rect(grown, 0, 0, kW, kH);
  EXPECT_FLOAT_EQ(grown.size, 0.30f);
  EXPECT_NEAR(right(after), right(before), 1);
  EXPECT_NEAR(bottom(after), bottom(before), 1);
  EXPECT_GT(after.width, before.width);

  // Grown about the centre: the centre stays.
  Placement centred = frame(start, kW, kH, 0.40f, 0.5f, 0.5f);
  WindowRect c = window_rect(centred, 0, 0, kW, kH);
  EXPECT_NEAR(c.x + c.width / 2.0, before.x + before.width / 2.0, 1);

  EXPECT_FLOAT_EQ(frame(start, kW, kH, 0.9f, 0, 0).size, settings::kMaxOverlaySize);
  EXPECT_FLOAT_EQ(frame(start, kW, kH, 0.01f, 0, 0).size, settings::kMinOverlaySize);
  // At the smallest size a step down leaves the window where it is.
  Placement smallest = placement(settings::kMinOverlaySize, 0.3f, 0.6f, 1);
  Placement again = frame(smallest, kW, kH, settings::kMinOverlaySize - 0.015f, 0.7f, 0.2f);
  EXPECT_EQ(window_rect(again, 0, 0, kW, kH), window_rect(smallest, 0, 0, kW, kH));
}

TEST(Frame, StopsAtTheMarginAndUnpinsTheLayout) {
  // Growing from the bottom-right corner of a window already at the right margin: x stays 1.
  Placement at_edge = placement(0.24f, 1.0f, 0.5f, 0);
  Placement grown = frame(at_edge, kW, kH, 0.48f, 1.0f, 0.5f);
  EXPECT_FLOAT_EQ(grown.x, 1.0f);

  Placement pinned = placement(0.24f, 0.2f, 0.4f, 2, Layout::Right);
  Placement framed = frame(pinned, kW, kH, 0.24f, 0, 0);
  EXPECT_EQ(framed.layout, Layout::Bubble);
  EXPECT_FLOAT_EQ(framed.x, 1.0f);
  EXPECT_EQ(framed.ratio, 2u);
  EXPECT_EQ(window_rect(framed, 0, 0, kW, kH), window_rect(pinned, 0, 0, kW, kH));
}

TEST(Drag, MoveFollowsTheCursorWithinTheRoom) {
  Placement start = placement(0.24f, 0.5f, 0.5f, 0);
  WindowRect before = window_rect(start, 0, 0, kW, kH);
  WindowRect after = window_rect(moved(start, kW, kH, 100, -40), 0, 0, kW, kH);
  EXPECT_EQ(after.x, before.x + 100);
  EXPECT_EQ(after.y, before.y - 40);
  EXPECT_EQ(after.width, before.width);

  Placement far = moved(start, kW, kH, 100000, 100000);
  EXPECT_FLOAT_EQ(far.x, 1.0f);
  EXPECT_FLOAT_EQ(far.y, 1.0f);

  // A pinned layout starts from its edge and leaves the layout Bubble.
  Placement right_pinned = placement(0.24f, 0.0f, 0.5f, 0, Layout::Right);
  Placement dragged = moved(right_pinned, kW, kH, -10, 0);
  EXPECT_EQ(dragged.layout, Layout::Bubble);
  EXPECT_LT(dragged.x, 1.0f);
  EXPECT_EQ(window_rect(dragged, 0, 0, kW, kH).x, window_rect(right_pinned, 0, 0, kW, kH).x - 10);
}

TEST(Drag, MoveWithLessThanAPixelOfRoomStaysInPlace) {
  // The window fills the width: no room, and x scales so the window does not jump.
  Placement start = placement(0.48f, 0.5f, 0.0f, 2);
  float narrow_w = 400, tall_h = 2000;
  WindowRect before = window_rect(start, 0, 0, narrow_w, tall_h);
  Placement after = moved(start, narrow_w, tall_h, 0, 0);
  EXPECT_EQ(window_rect(after, 0, 0, narrow_w, tall_h), before);
}

struct ResizeCase {
  const char* name;
  int32_t dx, dy;
  int8_t edge_x, edge_y;
};
void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class ResizeTest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeTest, KeepsTheOppositeEdgeOrCorner) {
  const ResizeCase& c = GetParam();
  Placement start = placement(0.24f, 0.5f, 0.5f, 1);
  WindowRect before = window_rect(start, 0, 0, kW, kH);
  Placement result = resized(start, kW, kH, c.dx, c.dy, c.edge_x, c.edge_y);
  WindowRect after = window_rect(result, 0, 0, kW, kH);
  EXPECT_EQ(result.layout, Layout::Bubble);
  EXPECT_GT(after.height, before.height);
  // The left (top) edge moves only when it is dragged; otherwise it stays, and a dragged left
  // (top) edge keeps the right (bottom) one.
  if (c.edge_x == -1) {
    EXPECT_NEAR(right(after), right(before), 1);
  } else {
    EXPECT_NEAR(after.x, before.x, 1);
  }
  if (c.edge_y == -1) {
    EXPECT_NEAR(bottom(after), bottom(before), 1);
  } else {
    EXPECT_NEAR(after.y, before.y, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, ResizeTest,
                         ::testing::Values(ResizeCase{"LeftEdgeOutwards", -40, 7, -1, 0},
                                           ResizeCase{"RightEdgeOutwards", 40, -3, 1, 0},
                                           ResizeCase{"TopEdgeUp", 5, -30, 0, -1},
                                           ResizeCase{"BottomEdgeDown", 0, 30, 0, 1},
                                           ResizeCase{"TopLeftCorner", -20, -20, -1, -1},
                                           ResizeCase{"BottomRightCorner", 40, 20, 1, 1},
                                           ResizeCase{"TopRightCorner", 30, -30, 1, -1}),
                         [](const auto& info) { return info.param.name; });

TEST(Drag, CornerResizeGrowsByTheMeanOfBothHeightChanges) {
  Placement start = placement(0.24f, 0.5f, 0.5f, 1);  // 4:3
  float h0 = window_extent(start.size, start.ratio, kW, kH).height;
  // Right edge +40 px: 40 / (4/3) = 30 px of height; bottom edge +10 px: 10 px; mean 20.
  Placement result = resized(start, kW, kH, 40, 10, 1, 1);
  EXPECT_NEAR(window_extent(result.size, result.ratio, kW, kH).height, h0 + 20.0f, 0.01f);
}

// A work area that reads 0 x 0 for a moment makes the drag ask for 0 / 0: no NaN may reach the
// placement that is saved.
TEST(Drag, ResizeInAnEmptyWorkAreaKeepsAFinitePlacement) {
  Placement start = placement(0.3f, 0.25f, 0.75f, 2);
  for (const auto& [dx, dy, edge_x, edge_y] :
       {std::tuple{0, 0, int8_t{1}, int8_t{0}}, std::tuple{0, 0, int8_t{-1}, int8_t{-1}}, std::tuple{0, 0, int8_t{0}, int8_t{1}}}) {
    Placement result = resized(start, 0.0f, 0.0f, dx, dy, edge_x, edge_y);
    EXPECT_EQ(result.size, start.size);
    EXPECT_FALSE(std::isnan(result.x));
    EXPECT_FALSE(std::isnan(result.y));
  }
}

}  // namespace
}  // namespace overlay
