// The overlay view: edge flags and cursors, a press with the cursor readable or not, moves
// that render only when the edge band changes, the wheel's re-framing and the picture drawn
// offscreen with and without a published frame texture.
#include "app/src/overlay/overlay_view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "platform/d3d11/test_support.h"
#include "platform/win32/native_window.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "ui-surface/surface_drawing.h"
#include "ui-surface/testing/surface_testing.h"
#include "ui/testing/test_app.h"

namespace overlay {
namespace {

// A position along one axis, that axis's length and the flag `edge_flag` should give.
struct EdgeCase {
  float p, length;
  int8_t flag;
};

// The boundaries are strict: 12 of 200 is outside the near band because 12 is not below 12, and
// 188 is outside the far band because 188 is not above 188.
TEST(EdgeFlag, BandsAreTwelvePixelsAndTheNearSideWins) {
  for (EdgeCase c : {EdgeCase{12, 200, 0}, EdgeCase{11.9f, 200, -1}, EdgeCase{0, 200, -1}, EdgeCase{188, 200, 0},
                     EdgeCase{188.1f, 200, 1}, EdgeCase{199, 200, 1}, EdgeCase{100, 200, 0},
                     // Under 24 px both bands overlap: within 12 of the left is the left edge.
                     EdgeCase{11, 20, -1}, EdgeCase{12, 20, 1}, EdgeCase{5, 10, -1}}) {
    EXPECT_EQ(edge_flag(c.p, c.length), c.flag) << c.p << " of " << c.length;
  }
}

// A move under way gives ClosedHand whatever the flags are. Every pairing of the hover flags is
// listed once.
TEST(OverlayCursor, FollowsTheMoveAndTheHoverFlags) {
  using C = ui::CursorStyle;
  struct Case {
    bool moving;
    int8_t x, y;
    C cursor;
  };
  for (Case c : {Case{true, 0, 0, C::ClosedHand}, Case{true, 1, -1, C::ClosedHand}, Case{false, 0, 0, C::OpenHand},
                 Case{false, -1, 0, C::ResizeLeftRight}, Case{false, 1, 0, C::ResizeLeftRight},
                 Case{false, 0, -1, C::ResizeUpDown}, Case{false, 0, 1, C::ResizeUpDown},
                 Case{false, -1, -1, C::ResizeUpLeftDownRight}, Case{false, 1, 1, C::ResizeUpLeftDownRight},
                 Case{false, 1, -1, C::ResizeUpRightDownLeft}, Case{false, -1, 1, C::ResizeUpRightDownLeft}}) {
    EXPECT_EQ(overlay_cursor(c.moving, c.x, c.y), c.cursor) << c.moving << " " << int(c.x) << " " << int(c.y);
  }
}

// An overlay view as the root of an offscreen window of `size`, its native window known to a
// scripted window system (the cursor and the window calls).
struct OverlayWindow {
  // The scripted system supplies the screen cursor that a press reads and records the window calls
  // made, such as SetWindowPos.
  win32::testing::ScriptedWindowSystem ws;
  // The same cell is given to the Overlay, so a test can see what a wheel step hands over.
  settings::PlacementCell cell = settings::make_placement_cell();
  // Both are optional so they can be built in the constructor body, after the test app exists, and
  // torn down explicitly in the destructor.
  std::optional<ui::Entity<Overlay>> entity;
  std::optional<ui::testing::TestWindow> window;
  win32::HWND hwnd = nullptr;

  explicit OverlayWindow(ui::Size size, Placement placement = {}, float scale = 1) {
    ui::App& app = ui::testing::app();
    entity = app.new_entity<Overlay>([&](ui::Context<Overlay>&) {
      Overlay o;
      // The work area is fixed at 1280 x 720 from the origin, which is what the wheel cases
      // compute their expected placements against.
      o.work_area = settings::WorkArea{0, 0, 1280, 720};
      o.placement_cell = cell;
      o.placement = placement;
      return o;
    });
    ui::Entity<Overlay> view = *entity;
    window = ui::testing::open_test_window(
        size, scale, [view](ui::Window&, ui::Context<ui::testing::FunctionView>&) { return ui::into_element(view); });
    hwnd = win32::hwnd_from_native(w().native_handle());
    // The title is registered against this window's handle so the scripted system answers the
    // calls made on it.
    ws.add_window({.title = "Tovra camera overlay"}, hwnd);
    // The first draw runs `render`, which registers the listeners with this window's content size;
    // events sent before it would find no listeners.
    draw();
  }
  ~OverlayWindow() {
    window->close();
    // Running until idle lets the window's teardown finish before the next case opens another one.
    ui::testing::app().run_until_idle();
  }
  ui::Window& w() const { return window->window(); }
  const Overlay& overlay() const { return entity->read(ui::testing::app()); }
  // Inside a void helper, ASSERT_TRUE returns only from the helper when the draw fails.
  void draw() { ASSERT_TRUE(w().draw()); }
  // The move and draw first set the hover flags and the cursor at the press position, then the
  // press starts the drag from that position.
  void press(ui::Point at) {
    w().dispatch_mouse_move({.position = at});
    draw();
    w().dispatch_mouse_down({.button = ui::MouseButton::Left, .position = at});
  }
};

TEST(OverlayPress, StartsAMoveOrAResizeFromThePressPosition) {
  struct Case {
    ui::Point at;
    int8_t x, y;
    ui::CursorStyle cursor;
  };
  using C = ui::CursorStyle;
  // {12, 50} is just outside the left band, so it starts a move and shows ClosedHand. {195, 5} is
  // past 188 across and under 12 down, giving (1, -1) and the up-right cursor.
  for (Case c : {Case{{12, 50}, 0, 0, C::ClosedHand}, Case{{11.9f, 50}, -1, 0, C::ResizeLeftRight},
                 Case{{195, 5}, 1, -1, C::ResizeUpRightDownLeft}, Case{{5, 95}, -1, 1, C::ResizeUpRightDownLeft},
                 Case{{195, 95}, 1, 1, C::ResizeUpLeftDownRight}, Case{{100, 99}, 0, 1, C::ResizeUpDown}}) {
    // Each case gets a fresh window so a drag from one case cannot carry into the next.
    OverlayWindow o({200, 100});
    o.ws.cursor = win32::POINT{700, 400};
    o.press(c.at);
    ASSERT_TRUE(o.overlay().drag) << c.at.x << "," << c.at.y;
    const OverlayDrag& d = *o.overlay().drag;
    EXPECT_EQ(d.edge_x, c.x);
    EXPECT_EQ(d.edge_y, c.y);
    // The drag's start cursor is the scripted screen cursor, not the press position inside the
    // window.
    EXPECT_EQ(d.start_cursor.x, 700);
    EXPECT_EQ(d.start_cursor.y, 400);
    EXPECT_EQ(d.start_placement, o.overlay().placement);
    EXPECT_TRUE(o.w().needs_redraw());
    o.draw();
    // After the press, the cursor is ClosedHand for a move; a resize drag keeps the hover flags'
    // resize cursor.
    EXPECT_EQ(o.w().cursor_style(), c.cursor);
  }
}

TEST(OverlayPress, InANarrowWindowTheLeftBandWins) {
  OverlayWindow o({20, 100});
  // 10 is below 12 and also above 20 - 12 = 8; the near side wins, so the flag is -1.
  o.press({10, 50});
  ASSERT_TRUE(o.overlay().drag);
  EXPECT_EQ(o.overlay().drag->edge_x, -1);
}

TEST(OverlayPress, WithoutACursorPositionNoDragStartsButTheViewRenders) {
  OverlayWindow o({200, 100});
  // With no scripted cursor, the press cannot read a position.
  o.ws.cursor = std::nullopt;
  o.press({100, 50});
  EXPECT_FALSE(o.overlay().drag);
  EXPECT_TRUE(o.w().needs_redraw());
}

TEST(OverlayPress, ANewPressReplacesTheDrag) {
  OverlayWindow o({200, 100});
  o.ws.cursor = win32::POINT{10, 10};
  o.press({100, 50});
  o.ws.cursor = win32::POINT{30, 40};
  // No move comes before this press. The edge flag comes from the press position, 5 gives -1, and
  // the start cursor comes from the new scripted one.
  o.w().dispatch_mouse_down({.button = ui::MouseButton::Left, .position = {5, 50}});
  ASSERT_TRUE(o.overlay().drag);
  EXPECT_EQ(o.overlay().drag->start_cursor.x, 30);
  EXPECT_EQ(o.overlay().drag->edge_x, -1);
}

TEST(OverlayMove, RendersOnlyWhenTheEdgeBandChanges) {
  OverlayWindow o({200, 100});
  o.w().dispatch_mouse_move({.position = {100, 50}});
  o.draw();
  EXPECT_EQ(o.w().cursor_style(), ui::CursorStyle::OpenHand);
  // (110, 60) is still outside every band, so the flags are unchanged and nothing is notified.
  o.w().dispatch_mouse_move({.position = {110, 60}});
  EXPECT_FALSE(o.w().needs_redraw());
  o.w().dispatch_mouse_move({.position = {195, 60}});
  EXPECT_TRUE(o.w().needs_redraw());
  EXPECT_EQ(o.overlay().hover_edge_x, 1);
  EXPECT_EQ(o.overlay().hover_edge_y, 0);
  o.draw();
  EXPECT_EQ(o.w().cursor_style(), ui::CursorStyle::ResizeLeftRight);
  o.w().dispatch_mouse_move({.position = {196, 70}});
  EXPECT_FALSE(o.w().needs_redraw());
  // 95 is past 100 - 12 = 88, so the bottom band joins the right one, giving (1, 1).
  o.w().dispatch_mouse_move({.position = {196, 95}});
  EXPECT_TRUE(o.w().needs_redraw());
  o.draw();
  EXPECT_EQ(o.w().cursor_style(), ui::CursorStyle::ResizeUpLeftDownRight);
}

// On a 1280 x 720 work area (S 720, margin 12.96) the default placement (size 0.24, x 0,
// y 1, square) is 172.8 px high.
struct WheelCase {
  const char* name;
  ui::ScrollDelta delta;
  ui::Point at;  // in a 173 x 173 window
  float start_size;
  bool dragging;
  // When set, the size should change by this many lines times `kWheelSizeStep`.
  std::optional<float> lines;  // the travel the size follows; none: nothing changes
};
void PrintTo(const WheelCase& c, std::ostream* os) { *os << c.name; }

class OverlayWheel : public ::testing::TestWithParam<WheelCase> {};

TEST_P(OverlayWheel, ReframesAboutThePointerAndHandsThePlacementOver) {
  const WheelCase& c = GetParam();
  Placement start;
  start.size = c.start_size;
  OverlayWindow o({173, 173}, start);
  if (c.dragging) {
    o.ws.cursor = win32::POINT{0, 0};
    // A press at (80, 80) in a 173 px window is in no band, so it starts a move drag.
    o.press({80, 80});
    o.draw();
  }
  // The calls are cleared so that only the wheel's own window calls are counted.
  o.ws.clear_calls();
  o.w().dispatch_scroll_wheel({.position = c.at, .delta = c.delta});
  // The wheel listener always notifies, including in the cases that change nothing.
  EXPECT_TRUE(o.w().needs_redraw());
  const Overlay& ov = o.overlay();
  if (!c.lines) {
    EXPECT_EQ(ov.placement, start);
    EXPECT_FALSE(*o.cell);
    EXPECT_EQ(o.ws.calls_named("SetWindowPos"), 0u);
    return;
  }
  const float W = 1280, H = 720;
  const float requested = c.start_size + *c.lines * kWheelSizeStep;
  // The expected placement goes through `frame` with the same anchor rule as the listener, pointer
  // over the 173 px viewport clamped to [0, 1].
  const Placement expected =
      frame(start, W, H, requested, std::clamp(c.at.x / 173, 0.0f, 1.0f), std::clamp(c.at.y / 173, 0.0f, 1.0f));
  EXPECT_NEAR(ov.placement.size, std::clamp(requested, 0.14f, 0.48f), 1e-6);
  EXPECT_EQ(ov.placement, expected);
  ASSERT_TRUE(*o.cell);
  EXPECT_EQ(**o.cell, expected);
  // `placed` matching the work-area rectangle shows that `place` ran during the wheel event.
  EXPECT_EQ(ov.placed, window_rect(expected, 0, 0, W, H));
}

// Three lines down gives 0.24 - 0.045 = 0.195. Forty pixels are 40 / 40 = 1 line, so 0.255. One
// line down from 0.14 asks for 0.125, which is clamped back to 0.14.
INSTANTIATE_TEST_SUITE_P(
    Table, OverlayWheel,
    ::testing::Values(
        WheelCase{"one_line_up_at_the_centre", {ui::ScrollDelta::Unit::Lines, {0, 1}}, {86.5f, 86.5f}, 0.24f, false, 1},
        WheelCase{"three_lines_down_at_a_corner",
                  {ui::ScrollDelta::Unit::Lines, {0, -3}},
                  {172.9f, 172.9f},
                  0.24f,
                  false,
                  -3},
        WheelCase{"forty_pixels_are_one_line", {ui::ScrollDelta::Unit::Pixels, {0, 40}}, {0, 0}, 0.24f, false, 1},
        WheelCase{"zero", {ui::ScrollDelta::Unit::Lines, {0, 0}}, {86, 86}, 0.24f, false, std::nullopt},
        WheelCase{"horizontal_only", {ui::ScrollDelta::Unit::Lines, {3, 0}}, {86, 86}, 0.24f, false, std::nullopt},
        WheelCase{"during_a_drag", {ui::ScrollDelta::Unit::Lines, {0, 1}}, {86, 86}, 0.24f, true, std::nullopt},
        // At the smallest size the placement is still handed over (and so saved).
        WheelCase{"down_at_the_smallest_size", {ui::ScrollDelta::Unit::Lines, {0, -1}}, {40, 120}, 0.14f, false, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OverlayWheel, GrowingAtTheBottomRightCornerKeepsThatCorner) {
  Placement start;
  start.x = 0.5f;
  start.y = 0.5f;
  OverlayWindow o({173, 173}, start);
  const WindowRect before = window_rect(start, 0, 0, 1280, 720);
  // Three lines grow the size to 0.285 about an anchor of 172.9 / 173, almost exactly the
  // bottom-right corner.
  o.w().dispatch_scroll_wheel({.position = {172.9f, 172.9f}, .delta = {ui::ScrollDelta::Unit::Lines, {0, 3}}});
  const WindowRect after = o.overlay().placed;
  EXPECT_GT(after.width, before.width);
  EXPECT_NEAR(after.x + after.width, before.x + before.width, 1);
  EXPECT_NEAR(after.y + after.height, before.y + before.height, 1);
}

// ---- Pictures.

constexpr char16_t kName16[] = u"Global\\Tovra.Frame.v1";

// Each parameter pair is whether a frame texture is published and the window's scale factor.
class OverlayGolden : public ::testing::TestWithParam<std::tuple<bool, float>> {};

TEST_P(OverlayGolden, CoversTheWindowWithThePictureOrShowsTheBackground) {
  const auto [published, scale] = GetParam();
  // Keeps the named shared texture this test publishes inside a scoped namespace.
  d3d11::testing::ScopedSharedNamespace space;
  std::optional<ui::surface_testing::PublishedTexture> texture;
  if (published) {
    // A 384 x 216 picture whose pixel colours come from `picture_colour`.
    texture.emplace(kName16, 384, 216, [](uint32_t x, uint32_t y) {
      return ui::surface_testing::bgra_of(ui::surface_testing::picture_colour(x, y, 384, 216));
    });
    ASSERT_TRUE(texture->ok());
  }
  // Installs the drawing that `shared_texture` elements need before the window draws.
  auto installed = ui::install_shared_texture_drawing(ui::testing::app());
  ASSERT_TRUE(installed) << fmt::format("{:#}", installed.error());
  Placement square;
  OverlayWindow o({120, 160}, square, scale);
  const ui::ImageData image = o.w().snapshot();
  // The snapshot is in physical pixels: 120 at scale 1 and ceil(120 x 1.5) = 180 at scale 1.5.
  EXPECT_EQ(image.width, static_cast<int>(std::ceil(120 * scale)));
  const std::string name = std::string(published ? "overlay_picture" : "overlay_empty") + (scale == 1 ? "_s1" : "_s15");
  // An empty string from the comparison means the snapshot matches the golden image.
  EXPECT_EQ(ui::testing::compare_with_golden(image, "testdata/golden/" + name + ".png"), "");
}

// Four cases, named picture or empty plus _s1 or _s15, matching the golden file names.
INSTANTIATE_TEST_SUITE_P(Pictures, OverlayGolden, ::testing::Combine(::testing::Bool(), ::testing::Values(1.0f, 1.5f)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "picture" : "empty") +
                                  (std::get<1>(info.param) == 1 ? "_s1" : "_s15");
                         });

}  // namespace
}  // namespace overlay
