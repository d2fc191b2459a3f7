// The panel by keyboard alone: Tab and Shift+Tab walk every control in reading order, the
// arrows step within the sidebar and a segmented choice and move the slider, Space acts on a
// control that a click focused, and the focus ring shows only for a focus the keyboard gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/src/settings/panel_harness.h"

namespace settings {
namespace {

using testing::PanelHarness;

constexpr ui::Size kTall{760, 1000};

// Every control in Tab order from an unfocused panel, one full round.
std::vector<std::string> tab_walk(PanelHarness& h, bool backwards) {
  std::vector<std::string> walk;
  for (int i = 0; i < 200; ++i) {
    h.key("tab", {.shift = backwards});
    h.settle();
    std::string id = h.window().focused_element();
    if (id.empty() || (!walk.empty() && id == walk.front())) break;
    walk.push_back(std::move(id));
  }
  return walk;
}

struct PageCase {
  uint8_t page;
  std::vector<std::string> controls;  // some of the page's controls, in reading order
};

TEST(KeyboardWalk, TabReachesEveryControlInReadingOrderAndShiftTabReversesIt) {
  const PageCase cases[] = {
      {0, {"/studio-page:0/pair"}},
      {1,
       {"/studio-page:1/enable-overlay", "/studio-page:1/Free", "/studio-page:1/Left", "/studio-page:1/Right", "/studio-page:1/Top",
        "/studio-page:1/Bottom", "/studio-page:1/shape:0", "/studio-page:1/shape:3",
        "/studio-page:1/size-slider"}},
      {2, {"/studio-page:2/Microphone", "/studio-page:2/System audio", "/studio-page:2/Microphone access"}},
      {4, {"/studio-page:4/Check for updates", "/studio-page:4/Animations", "/studio-page:4/Privacy policy"}},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE("page " + std::to_string(c.page));
    PanelHarness h(kTall, 1);
    h.update([&](Settings& s) { s.page = c.page; });
    h.draw();
    const std::vector<std::string> walk = tab_walk(h, false);
    ASSERT_FALSE(walk.empty());
    EXPECT_TRUE(h.window().focus_visible());
    // The sidebar first, top to bottom, then the page.
    for (int i = 0; i < 5; ++i) {
      ASSERT_GT(walk.size(), static_cast<size_t>(i));
      EXPECT_EQ(walk[i], "/settings-sidebar/navigation:" + std::to_string(i));
    }
    size_t at = 0;
    for (const std::string& control : c.controls) {
      auto found = std::find(walk.begin(), walk.end(), control);
      ASSERT_NE(found, walk.end()) << control << " is not reached by Tab";
      const size_t index = static_cast<size_t>(found - walk.begin());
      EXPECT_GE(index, at) << control << " comes out of reading order";
      at = index;
    }
    // Within the page, each control starts below the last one or beside it on its line.
    for (size_t i = 6; i < walk.size(); ++i) {
      const ui::Bounds a = h.bounds(walk[i - 1]);
      const ui::Bounds b = h.bounds(walk[i]);
      EXPECT_TRUE(b.origin.y >= a.origin.y + a.size.height - 1 || b.origin.x >= a.origin.x + a.size.width - 1)
          << walk[i - 1] << " then " << walk[i];
    }
    h.window().blur();
    std::vector<std::string> back = tab_walk(h, true);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, walk);
  }
}

// The ring's colour over the panel: clearly yellow, unlike any resting or hovered row.
bool ring_at(const ui::ImageData& image, int x, int y) {
  const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
  return p[0] > p[2] + 0x40 && p[1] > p[2] + 0x30;
}
bool ring_on_top_edge(PanelHarness& h, const std::string& id, float scale) {
  const ui::Bounds b = h.bounds(id);
  const ui::ImageData image = h.window().snapshot();
  const int x = static_cast<int>(b.center().x * scale);
  const int y = static_cast<int>(b.origin.y * scale);
  return ring_at(image, x, y) || ring_at(image, x, y + 1);
}

TEST(KeyboardWalk, TheFocusRingShowsForTheKeyboardOnlyAndSpaceActsAgainAfterAClick) {
  constexpr float kScale = 2;
  PanelHarness h(kTall, kScale);
  h.update([&](Settings& s) { s.page = 4; });
  h.draw();
  const std::string row = "/studio-page:4/Animations";
  EXPECT_FALSE(ring_on_top_edge(h, row, kScale));

  // Reached by Tab: the ring is drawn, and Space acts.
  while (h.window().focused_element() != row && !h.window().focused_element().starts_with("/studio-page:4/P")) {
    h.key("tab");
  }
  ASSERT_EQ(h.window().focused_element(), row);
  h.draw();
  EXPECT_TRUE(ring_on_top_edge(h, row, kScale));
  h.key("space");
  h.settle();
  EXPECT_FALSE(h.model().borrow()->preferences.motion);

  // A click toggles it back and focuses it without a ring; Space then toggles it again.
  h.click(h.centre(row));
  h.window().dispatch_mouse_move({.position = {-10, -10}});
  h.draw();
  EXPECT_TRUE(h.model().borrow()->preferences.motion);
  EXPECT_TRUE(h.focused(row));
  EXPECT_FALSE(ring_on_top_edge(h, row, kScale));
  h.key("space");
  h.settle();
  EXPECT_FALSE(h.model().borrow()->preferences.motion);
}

TEST(KeyboardWalk, ArrowsStepWithinTheSidebarAndAChoiceAndMoveTheSlider) {
  PanelHarness h(kTall, 1);
  h.update([&](Settings& s) { s.page = 1; });
  h.draw();
  h.focus("/settings-sidebar/navigation:1");
  h.key("down");
  EXPECT_EQ(h.window().focused_element(), "/settings-sidebar/navigation:2");
  h.key("up");
  h.key("up");
  EXPECT_EQ(h.window().focused_element(), "/settings-sidebar/navigation:0");
  h.key("up");  // the first item stays
  EXPECT_EQ(h.window().focused_element(), "/settings-sidebar/navigation:0");

  h.focus("/studio-page:1/Left");
  h.key("right");
  EXPECT_EQ(h.window().focused_element(), "/studio-page:1/Right");
  h.key("left");
  EXPECT_EQ(h.window().focused_element(), "/studio-page:1/Left");
  EXPECT_TRUE(h.window().focus_visible());

  h.focus("/studio-page:1/size-slider");
  const float size = h.model().borrow()->preferences.placement.size;
  h.key("right");
  h.settle();
  EXPECT_GT(h.model().borrow()->preferences.placement.size, size);
  EXPECT_EQ(h.window().focused_element(), "/studio-page:1/size-slider");
}

}  // namespace
}  // namespace settings
