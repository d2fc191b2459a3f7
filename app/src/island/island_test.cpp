/*
 * Checks the island's animation, hover rules, resting and revealing, placement, host backdrop and
 * subclass procedure. The tests run against a manual clock and a scripted window system, so time
 * moves only when a test advances it. Every window, monitor and composition call can be read back
 * or made to fail. Most groups are gtest tables where each case holds its inputs and the expected
 * outcome, and `PrintTo` prints only the case name so failures read by case. Placement and
 * backdrop tests inspect the scripted window's rectangle, region, posted messages and recorded
 * calls after each operation.
 */
#include "app/src/island/island.h"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/diag.h"
#include "platform/host_words.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "platform/win32/window.h"
#include "platform/win32/window_system.h"

namespace island {
namespace {

using namespace std::chrono_literals;
using win32::RECT;
using win32::testing::ScriptedWindow;
using win32::testing::ScriptedWindowSystem;

class Island : public ::testing::Test {
 protected:
  // The default is the pill's size at scale 1 at the origin, so the first placement on a 1920-wide
  // monitor always moves the window.
  win32::HWND add_main_window(RECT rect = {0, 0, 72, 32}) {
    return ws.add_window(ScriptedWindow{.title = "Tovra", .rect = rect});
  }

  // Each test gets its own clock and window system, so no state carries over between cases.
  base::ManualClock clock;
  ScriptedWindowSystem ws;
};

// ---- Animation.

struct AnimationCase {
  const char* name;
  bool expanded;
  bool animations_on;
  base::Duration after;
  SizeF size;
  float expansion;
};
void PrintTo(const AnimationCase& c, std::ostream* os) { *os << c.name; }

class IslandAnimation : public Island, public ::testing::WithParamInterface<AnimationCase> {};

TEST_P(IslandAnimation, EasesTheSizeTowardsTheTarget) {
  const AnimationCase& c = GetParam();
  IslandState island(false, clock);
  island.animations_on = c.animations_on;
  // Collapse cases first grow fully, since 1 s is well past the 0.3 s animation, so the collapse
  // starts from 424 x 350.
  if (!c.expanded) {
    // Start fully grown, then collapse.
    island.set_expanded(true);
    clock.advance(1s);
    island.animate();
  }
  island.set_expanded(c.expanded);
  clock.advance(c.after);
  // One `animate` call after the interval is enough, because the result depends only on elapsed
  // time, not on how many frames ran.
  island.animate();
  EXPECT_NEAR(island.current_size.width, c.size.width, 0.01);
  EXPECT_NEAR(island.current_size.height, c.size.height, 0.01);
  EXPECT_NEAR(island.expansion, c.expansion, 0.0001);
}

// p(0.5) = 1 - 5.5 e^-4.5 = 0.938901: 72 + 352 p and 32 + 318 p.
INSTANTIATE_TEST_SUITE_P(
    Table, IslandAnimation,
    ::testing::Values(AnimationCase{"grow_at_0", true, true, 0ms, {72, 32}, 0},
                      AnimationCase{"grow_at_150ms", true, true, 150ms, {402.4932f, 330.5705f}, 0.938901f},
                      AnimationCase{"grow_at_300ms", true, true, 300ms, {424, 350}, 1},
                      AnimationCase{"grow_long_after", true, true, 5s, {424, 350}, 1},
                      AnimationCase{"collapse_at_0", false, true, 0ms, {424, 350}, 1},
                      AnimationCase{"collapse_at_150ms", false, true, 150ms, {93.5068f, 51.4295f}, 0.061099f},
                      AnimationCase{"collapse_at_300ms", false, true, 300ms, {72, 32}, 0},
                      AnimationCase{"grow_without_animations", true, false, 0ms, {424, 350}, 1},
                      AnimationCase{"collapse_without_animations", false, false, 0ms, {72, 32}, 0}),
    [](const ::testing::TestParamInfo<AnimationCase>& info) { return std::string(info.param.name); });

TEST_F(Island, AClockBehindTheStartCountsAsTheStart) {
  IslandState island(false, clock);
  island.set_expanded(true);
  // The clock set 5 s before the start makes elapsed time negative. The guard turns this into t =
  // 0, so the size stays at the pill.
  clock.set(island.animation_start - 5s);
  island.animate();
  EXPECT_EQ(island.current_size, kPillSize);
  EXPECT_EQ(island.expansion, 0);
}

TEST_F(Island, AnExpandedHeightOfThePillsOwnCountsAsFullyGrown) {
  IslandState island(true, clock);
  // An expanded height equal to the pill's 32 makes the expansion span zero. The width still
  // animates to 200 while the expansion reads as 1.
  island.expanded_size = {200, 32};
  clock.advance(1s);
  island.animate();
  EXPECT_EQ(island.current_size, (SizeF{200, 32}));
  EXPECT_EQ(island.expansion, 1);
}

TEST(IslandEase, RisesFromZeroToOne) {
  // ease(1) is just below 1, which is why `animate` stops easing at t = 1. The loop checks that
  // the curve never falls between steps of 0.01.
  EXPECT_EQ(ease(0), 0);
  EXPECT_NEAR(ease(0.5f), 0.938901f, 1e-5);
  EXPECT_NEAR(ease(1), 0.998766f, 1e-5);
  float last = 0;
  for (int i = 1; i <= 100; ++i) {
    const float p = ease(static_cast<float>(i) / 100);
    EXPECT_GE(p, last);
    last = p;
  }
}

// ---- Hover and the state changes of the operations.

TEST_F(Island, SetExpandedRestartsTheAnimationOnlyOnAChange) {
  IslandState island(false, clock);
  island.current_size = {100, 60};
  clock.advance(1s);
  // The island is already collapsed, so nothing changes and `animation_start` keeps its
  // construction time, one second back.
  island.set_expanded(false);
  EXPECT_LT(island.animation_start, clock.now());
  island.set_expanded(true);
  EXPECT_EQ(island.animation_start, clock.now());
  // `from_size` took the size present at the change, not the pill.
  EXPECT_EQ(island.from_size, (SizeF{100, 60}));
  island.hidden = true;
  // While hidden, even a real change is ignored, so `expanded` stays true.
  island.set_expanded(false);
  EXPECT_TRUE(island.expanded);
}

struct HoverCase {
  const char* name;
  bool hidden;
  bool stay_collapsed;
  bool inside;
  // After the call.
  bool expanded;
  bool hovered;
  bool stay_collapsed_after;
  bool leave_at_now;
};
void PrintTo(const HoverCase& c, std::ostream* os) { *os << c.name; }

class IslandHover : public Island, public ::testing::WithParamInterface<HoverCase> {};

TEST_P(IslandHover, FollowsTheEnterAndLeaveRules) {
  const HoverCase& c = GetParam();
  IslandState island(false, clock);
  island.hidden = c.hidden;
  island.stay_collapsed = c.stay_collapsed;
  // `hovered` starts opposite to the call, so each case shows whether the call wrote it.
  island.hovered = !c.inside;
  // `leave_at` starts 1 s back and the clock then moves 5 s. An untouched value therefore reads
  // now - 6 s, while a freshly recorded one reads now.
  island.leave_at = clock.now() - 1s;
  clock.advance(5s);
  // In leave_while_hidden, `hovered` stays true and `stay_collapsed` stays set, because a hidden
  // island returns before touching any field.
  island.set_hovered(c.inside);
  EXPECT_EQ(island.expanded, c.expanded);
  EXPECT_EQ(island.hovered, c.hovered);
  EXPECT_EQ(island.stay_collapsed, c.stay_collapsed_after);
  if (c.leave_at_now) {
    EXPECT_EQ(island.leave_at, clock.now());
  } else if (c.inside && !c.hidden && !c.stay_collapsed) {
    EXPECT_FALSE(island.leave_at.has_value());
  } else {
    EXPECT_EQ(island.leave_at, clock.now() - 6s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, IslandHover,
    ::testing::Values(HoverCase{"enter_expands", false, false, true, true, true, false, false},
                      HoverCase{"leave_records_the_time", false, false, false, false, false, false, true},
                      HoverCase{"enter_while_stay_collapsed", false, true, true, false, true, true, false},
                      HoverCase{"leave_while_stay_collapsed", false, true, false, false, false, false, false},
                      HoverCase{"enter_while_hidden", true, false, true, false, false, false, false},
                      HoverCase{"leave_while_hidden", true, true, false, false, true, true, false}),
    [](const ::testing::TestParamInfo<HoverCase>& info) { return std::string(info.param.name); });

struct ShowCase {
  const char* name;
  bool reveal;
  bool iconic;
};
void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.name; }

class IslandShow : public Island, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(IslandShow, RestAndRevealSetTheFlagsAndShowTheWindow) {
  const ShowCase& c = GetParam();
  const win32::HWND w = add_main_window();
  ws.window(w).iconic = c.iconic;
  // The island starts in the opposite state, so `set_expanded` sees a real change and restarts the
  // animation at the advanced clock.
  IslandState island(!c.reveal, clock);
  // Starting hidden checks that both operations clear `hidden` first; otherwise `set_expanded`
  // would ignore them and `expanded` would not change.
  island.hidden = true;
  island.minimized = c.iconic;
  island.leave_at = clock.now();
  clock.advance(1s);
  if (c.reveal) {
    reveal(island, w);
  } else {
    rest(island, w);
  }
  EXPECT_FALSE(island.hidden);
  EXPECT_EQ(island.expanded, c.reveal);
  EXPECT_EQ(island.pinned, c.reveal);
  EXPECT_EQ(island.stay_collapsed, !c.reveal);
  EXPECT_FALSE(island.leave_at.has_value());
  EXPECT_EQ(island.animation_start, clock.now()) << "the size change is animated";
  // A reveal shows the window itself, so no later restore may put it back to rest.
  if (c.reveal) {
    EXPECT_FALSE(island.minimized);
  }
  // Exactly one show command is expected: SW_RESTORE for a minimised window, SW_SHOWNOACTIVATE
  // otherwise.
  EXPECT_EQ(ws.window(w).show_commands, std::vector<int>{c.iconic ? win32::SW_RESTORE : win32::SW_SHOWNOACTIVATE});
}

INSTANTIATE_TEST_SUITE_P(Table, IslandShow,
                         ::testing::Values(ShowCase{"rest", false, false}, ShowCase{"rest_minimised", false, true},
                                           ShowCase{"reveal", true, false}, ShowCase{"reveal_minimised", true, true}),
                         [](const ::testing::TestParamInfo<ShowCase>& info) { return std::string(info.param.name); });

// ---- Placement.

struct PlaceCase {
  const char* name;
  RECT monitor;
  RECT work;
  float scale;
  SizeF size;
  float expansion;
  RECT rect;
  int ellipse;
};
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class IslandPlace : public Island, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(IslandPlace, PutsTheWindowAtTheTopCentreWithCurvedCorners) {
  const PlaceCase& c = GetParam();
  // There is one monitor: its work area decides the top edge, and its full width decides the
  // centre.
  ws.monitors = {{c.monitor, c.work, true}};
  const win32::HWND w = add_main_window();
  IslandState island(false, clock);
  island.current_size = c.size;
  island.expansion = c.expansion;
  // In pill_at_scale_1_5, 72 x 32 becomes 108 x 48 at x = (1920 - 108) / 2 = 906 and y = 8 * 1.5 =
  // 12, with an ellipse of 2 * 1.5 * 16 = 48. In expanded_at_scale_1_5 the size is 636 x 525 at
  // 642 with an ellipse of 2 * 1.5 * 22 = 66.
  place(island, w, c.scale);

  EXPECT_EQ(ws.window(w).rect, c.rect);
  EXPECT_TRUE(ws.window(w).topmost);
  const int width = c.rect.right - c.rect.left;
  const int height = c.rect.bottom - c.rect.top;
  // The region is one pixel wider and taller than the window, with the case's ellipse as its
  // corner diameter.
  EXPECT_EQ(ws.window(w).region, (win32::RoundRectRegion{0, 0, width + 1, height + 1, c.ellipse, c.ellipse}));
  // Exactly one message is posted: the restored WM_SIZE carrying the physical width and height.
  EXPECT_EQ(ws.posted, (std::vector<win32::testing::PostedMessage>{
                           {w, win32::WM_SIZE, win32::SIZE_RESTORED,
                            win32::MAKELPARAM(static_cast<uint32_t>(width), static_cast<uint32_t>(height))}}));
  EXPECT_EQ(island.placed, (PlacedRect{c.rect.left, c.rect.top, width, height}));
  EXPECT_EQ(win32::stand_in::live_region_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IslandPlace,
    ::testing::Values(
        PlaceCase{"pill_at_scale_1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, kPillSize, 0, {924, 8, 996, 40}, 32},
        // 108 x 48, 12 below the top, a 48 x 48 ellipse.
        PlaceCase{"pill_at_scale_1_5", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.5f, kPillSize, 0, {906, 12, 1014, 60}, 48},
        PlaceCase{"expanded_radius_22", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, {424, 350}, 1, {748, 8, 1172, 358}, 44},
        PlaceCase{"expanded_at_scale_1_5", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.5f, {424, 350}, 1,
                  {642, 12, 1278, 537}, 66},
        // Centred on the whole monitor, not on the work area beside the taskbar.
        PlaceCase{"left_taskbar", {0, 0, 1920, 1080}, {60, 0, 1920, 1080}, 1, kPillSize, 0, {924, 8, 996, 40}, 32},
        PlaceCase{"top_taskbar", {0, 0, 1920, 1080}, {0, 48, 1920, 1080}, 1, kPillSize, 0, {924, 56, 996, 88}, 32},
        PlaceCase{"second_monitor", {1920, -200, 3200, 824}, {1920, -200, 3200, 784}, 1.25f, kPillSize, 0,
                  {2515, -190, 2605, -150}, 40},
        // Halves round away from zero: 72.5 -> 73; the centre truncates (1920 - 73) / 2 = 923.
        PlaceCase{"half_pixel", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, {72.5f, 32.5f}, 0, {923, 8, 996, 41}, 32},
        PlaceCase{"size_not_a_number", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, {NAN, 32}, 0, {960, 8, 960, 40}, 32}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

TEST_F(Island, AnUnchangedPlacementTouchesNothing) {
  const win32::HWND w = add_main_window();
  IslandState island(false, clock);
  place(island, w, 1);
  // Only calls after the first placement are counted. The second placement finds `placed` and the
  // real rectangle equal and changes nothing.
  ws.clear_calls();
  place(island, w, 1);
  EXPECT_TRUE(ws.calls.empty());
}

TEST_F(Island, AWindowMovedByAnotherProgramIsPutBack) {
  const win32::HWND w = add_main_window();
  IslandState island(false, clock);
  place(island, w, 1);
  // The window keeps its size but sits elsewhere, so `placed` still matches while the real
  // rectangle does not, and the window is moved back.
  ws.window(w).rect = {10, 500, 82, 532};
  place(island, w, 1);
  EXPECT_EQ(ws.window(w).rect, (RECT{924, 8, 996, 40}));
}

TEST_F(Island, AnUnreadableWindowRectangleIsAppliedAgain) {
  const win32::HWND w = add_main_window();
  IslandState island(false, clock);
  place(island, w, 1);
  // With the real rectangle unreadable the skip cannot be confirmed, so the window is positioned
  // again exactly once.
  ws.window_rect_fails = true;
  ws.clear_calls();
  place(island, w, 1);
  EXPECT_EQ(ws.calls_named("SetWindowPos"), 1u);
}

TEST_F(Island, WithoutMonitorInformationTheWindowStays) {
  const win32::HWND w = add_main_window({5, 6, 77, 38});
  // Without monitor information `place` returns first, so `placed` stays all zero and the window
  // is not touched.
  ws.monitor_info_fails = true;
  IslandState island(false, clock);
  place(island, w, 1);
  EXPECT_EQ(ws.window(w).rect, (RECT{5, 6, 77, 38}));
  EXPECT_TRUE(ws.calls.empty());
  EXPECT_EQ(island.placed, PlacedRect{});
}

TEST_F(Island, ARefusedRegionIsDeletedAndTheOldOneStays) {
  const win32::HWND w = add_main_window();
  IslandState island(false, clock);
  place(island, w, 1);
  const auto before = ws.window(w).region;
  // `place` must delete the refused region, as the live count of zero shows, while the window
  // keeps its earlier 72 x 32 region.
  ws.set_window_rgn_fails = true;
  island.current_size = {100, 40};
  place(island, w, 1);
  EXPECT_EQ(ws.window(w).region, before);
  EXPECT_EQ(win32::stand_in::live_region_count(), 0u);
  // The move still happens: a width of 100 centres at (1920 - 100) / 2 = 910.
  EXPECT_EQ(ws.window(w).rect, (RECT{910, 8, 1010, 48}));
}

// ---- Host backdrop.

TEST_F(Island, TheBackdropIsAttachedAndSizedByThePlacement) {
  const win32::HWND w = add_main_window();
  IslandState island(false, clock);
  // Placing first fills `placed`, so the reset done by the attach can be seen below.
  place(island, w, 1.5f);
  base::DiagnosticCapture capture;
  attach_host_backdrop(island, w);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(island.backdrop_tried);
  EXPECT_EQ(ws.dwm_attributes, std::vector<win32::DWORD>{win32::DWMWA_USE_HOSTBACKDROPBRUSH});
  ASSERT_TRUE(island.compositor && island.window_target && island.backdrop_visual && island.clip_geometry &&
              island.dispatcher_queue);
  EXPECT_EQ(island.dispatcher_queue->options().threadType, win32::DQTYPE_THREAD_CURRENT);
  EXPECT_EQ(island.dispatcher_queue->options().apartmentType, win32::DQTAT_COM_STA);
  EXPECT_EQ(island.window_target->Hwnd(), w);
  EXPECT_FALSE(island.window_target->IsTopmost());
  EXPECT_EQ(island.window_target->Root(), island.backdrop_visual);
  EXPECT_NE(std::dynamic_pointer_cast<win32::composition::CompositionBackdropBrush>(island.backdrop_visual->Brush()),
            nullptr);
  const auto clip =
      std::dynamic_pointer_cast<win32::composition::CompositionGeometricClip>(island.backdrop_visual->Clip());
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->Geometry(), island.clip_geometry);
  EXPECT_EQ(island.placed, PlacedRect{}) << "the next placement sizes the new visual";

  ws.clear_calls();
  // The rectangle is the same as before the attach, yet it is applied again because `placed` was
  // reset. The visual and clip get 108 x 48 and a corner radius of 16 * 1.5 = 24.
  place(island, w, 1.5f);
  EXPECT_EQ(ws.calls_named("SetWindowPos"), 1u);
  EXPECT_EQ(island.backdrop_visual->Size(), (win32::composition::Vector2{108, 48}));
  EXPECT_EQ(island.clip_geometry->Size(), (win32::composition::Vector2{108, 48}));
  EXPECT_EQ(island.clip_geometry->CornerRadius(), (win32::composition::Vector2{24, 24}));
}

TEST_F(Island, WithoutACompositingManagerTheBackdropIsLeftOut) {
  const win32::HWND w = add_main_window();
  // The first step, the DWM attribute, fails with composition disabled, so no composition object
  // is ever created.
  ws.dwm_result = win32::DWM_E_COMPOSITIONDISABLED;
  IslandState island(false, clock);
  place(island, w, 1);
  base::DiagnosticCapture capture;
  attach_host_backdrop(island, w);
  // Whether the failure is printed depends on the host flag, so the test covers both branches.
  if (host_words::kQuietWithoutCompositor) {
    // An ordinary desktop here: the start says nothing about it.
    EXPECT_TRUE(capture.lines().empty()) << ::testing::PrintToString(capture.lines());
  } else {
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "host backdrop unavailable: Desktop composition is disabled.");
  }
  EXPECT_TRUE(island.backdrop_tried);
  EXPECT_FALSE(island.compositor || island.window_target || island.backdrop_visual || island.clip_geometry ||
               island.dispatcher_queue);
  EXPECT_EQ(island.placed, PlacedRect{});
  // The window still gets its rectangle and curved region.
  place(island, w, 1);
  EXPECT_EQ(ws.window(w).rect, (RECT{924, 8, 996, 40}));
  EXPECT_TRUE(ws.window(w).region.has_value());
}

TEST(IslandBackdrop, AnyFailedCompositionStepLeavesNoObjects) {
  base::ManualClock clock;
  // Each composition step fails in turn, in a fresh window system. The DWM attribute step comes
  // before all of these and is left to succeed.
  for (const char* call : {"Compositor.ActivateInstance", "CreateDesktopWindowTarget", "CreateSpriteVisual",
                           "CreateHostBackdropBrush", "put_Brush", "CreateRoundedRectangleGeometry",
                           "CreateGeometricClipWithGeometry", "put_Clip", "put_Root"}) {
    ScriptedWindowSystem system;
    const win32::HWND w = system.add_window(ScriptedWindow{.title = "Tovra"});
    system.composition_failures = {{call, win32::E_FAIL}};
    IslandState island(false, clock);
    base::DiagnosticCapture capture;
    attach_host_backdrop(island, w);
    ASSERT_EQ(capture.lines().size(), 1u) << call;
    // The system message for E_FAIL follows the fixed prefix.
    EXPECT_EQ(capture.lines()[0], "host backdrop unavailable: Unspecified error") << call;
    EXPECT_FALSE(island.compositor || island.window_target || island.backdrop_visual || island.clip_geometry ||
                 island.dispatcher_queue)
        << call;
  }
}

TEST_F(Island, AMissingDispatcherQueueIsTolerated) {
  const win32::HWND w = add_main_window();
  // The dispatcher queue is optional: its failure produces no line, and the other objects still
  // attach.
  ws.composition_failures = {{"CreateDispatcherQueueController", win32::E_FAIL}};
  IslandState island(false, clock);
  base::DiagnosticCapture capture;
  attach_host_backdrop(island, w);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(island.compositor && island.backdrop_visual);
  EXPECT_FALSE(island.dispatcher_queue);
}

TEST_F(Island, AFailingBackdropSizeStillPlacesTheWindow) {
  const win32::HWND w = add_main_window();
  IslandState island(false, clock);
  attach_host_backdrop(island, w);
  // The backdrop is attached first so the composition branch of `place` runs. Because `placed` is
  // zero, nothing is skipped.
  ws.composition_failures = {{"Visual.put_Size", win32::E_FAIL}};
  place(island, w, 1);
  EXPECT_EQ(ws.window(w).rect, (RECT{924, 8, 996, 40}));
  EXPECT_EQ(island.clip_geometry->Size(), (win32::composition::Vector2{0, 0})) << "the step ends at the failure";
}

// ---- Subclass procedure.

TEST_F(Island, AMinimiseBecomesARestingRequest) {
  const win32::HWND w = add_main_window();
  ASSERT_TRUE(win32::SetWindowSubclass(w, subclass_proc, kSubclassId, 0));
  // The scripted minimise delivers WM_SIZE with SIZE_MINIMIZED through the subclass.
  ws.minimize_from_outside(w);
  EXPECT_EQ(ws.window(w).props["Tovra.RestingRequested"], 1);
  // Any other size change asks nothing.
  ws.window(w).props.clear();
  // A restored size passes through the same procedure and must set nothing.
  win32::run_window_procedure(w, win32::WM_SIZE, win32::SIZE_RESTORED, 0);
  EXPECT_TRUE(ws.window(w).props.empty());
}

TEST_F(Island, TheSubclassRemovesItselfWhenTheWindowGoes) {
  const win32::HWND w = add_main_window();
  ASSERT_TRUE(win32::SetWindowSubclass(w, subclass_proc, kSubclassId, 0));
  // WM_NCDESTROY makes the procedure remove itself with its own id, so a second removal then
  // fails.
  win32::run_window_procedure(w, win32::WM_NCDESTROY, 0, 0);
  EXPECT_FALSE(win32::RemoveWindowSubclass(w, subclass_proc, kSubclassId)) << "already removed";
}

// Pins the packed id to one fixed value, so the order of the four letters cannot change unnoticed.
TEST(IslandConstants, TheSubclassIdSpellsTovr) { EXPECT_EQ(kSubclassId, 0x544F5652u); }

}  // namespace
}  // namespace island
