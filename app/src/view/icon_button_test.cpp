// The icon button: its look per id and flags, and its input through a window (click, keys,
// focus, propagation), with an action that records what reached it.
#include "app/src/view/icon_button.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/testing/test_app.h"

namespace view {
namespace {

// One expected look: the id and flags that go in, and every field icon_look must return for them.
struct LookCase {
  const char* id;
  ButtonFlags flags;
  const char* glyph;
  const char* tooltip;
  bool toggled;
  bool recording_colours;
  float size;
};

// Flag sets for the cases. `recording_paused` also sets recording, as a paused recording is still
// a recording.
ButtonFlags recording() { return ButtonFlags{.recording = true}; }
ButtonFlags recording_paused() { return ButtonFlags{.recording = true, .recording_paused = true}; }
ButtonFlags paused() { return ButtonFlags{.paused = true}; }
ButtonFlags mirrored() { return ButtonFlags{.mirror = true}; }

TEST(IconLook, FollowsTheIdAndTheFlags) {
  const LookCase cases[] = {
      {"photo", {}, "\uE722", "Take photo", false, false, 17},
      {"record", {}, "\uE7C8", "Record video", false, true, 17},  // red also without a recording
      {"record", recording(), "\uE7C8", "Record video", false, true, 17},
      {"record-pause", {}, "\uE769", "Pause recording", false, false, 17},
      {"record-pause", recording(), "\uE769", "Pause recording", false, true, 17},
      {"record-pause", recording_paused(), "\uE768", "Resume recording", false, true, 17},
      {"record-stop", {}, "\uE71A", "Finish recording", false, false, 17},
      {"record-stop", recording(), "\uE71A", "Finish recording", false, true, 17},
      {"mirror", {}, "\uE8AB", "Mirror image", false, false, 17},
      {"mirror", mirrored(), "\uE8AB", "Mirror image", true, false, 17},
      {"flip", {}, "\uE7AD", "Switch lens", false, false, 17},
      {"resolution", {}, "\uE740", "caller's label", false, false, 17},
      {"pause", {}, "\uE769", "caller's label", false, false, 17},
      {"pause", paused(), "\uE768", "caller's label", true, false, 17},
      {"settings", {}, "\uE713", "Settings", false, false, 17},
      {"back", {}, "\uE72B", "Back to camera", false, false, 17},
      {"hide", {}, "\uE70D", "Minimize to island · hover to reopen", false, false, 17},
      {"dismiss", {}, "\uE8BB", "Quit Tovra", false, false, 18},
      // Flags that do not concern an id change nothing there.
      {"photo", ButtonFlags{.recording = true, .paused = true, .mirror = true}, "\uE722", "Take photo", false, false, 17},
  };
  // Every case passes the same "caller's label", so only "resolution" and "pause" may return it as
  // their tooltip.
  for (const LookCase& c : cases) {
    SCOPED_TRACE(c.id);
    IconLook look = icon_look(c.id, "caller's label", c.flags);
    EXPECT_STREQ(look.glyph, c.glyph);
    EXPECT_STREQ(look.tooltip, c.tooltip);
    EXPECT_EQ(look.toggled, c.toggled);
    EXPECT_EQ(look.recording_colours, c.recording_colours);
    EXPECT_EQ(look.glyph_size, c.size);
  }
}

// The order sets each button's place in the row: button i spans x from 32*i to 32*i+32. The tests
// below index into it by place, e.g. 4 is "record".
constexpr const char* kIds[] = {"back",  "settings", "dismiss",    "photo", "record", "record-pause",
                                "record-stop", "mirror", "flip", "resolution", "pause", "hide"};
// 12 ids, so the test window is 384 px wide.
constexpr int kCount = sizeof(kIds) / sizeof(kIds[0]);

class IconButtonInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Renders every id with empty flags inside one row that logs each key reaching it. Button i
    // then sits at its slot in kIds.
    tw_ = ui::testing::open_test_window({32.0f * kCount, 32}, 1, [this](ui::Window&, auto&) {
      // Logs the id each action receives, so a test can check which button acted and how many
      // times.
      ButtonAction action = [this](const char* id, ui::Window&, ui::App&) { log_.push_back(id); };
      std::vector<ui::AnyElement> buttons;
      for (const char* id : kIds) buttons.push_back(ui::into_element(icon_button(id, "label", {}, action)));
      return ui::into_element(ui::div()
                                  .id("row")
                                  .size_full()
                                  .flex()
                                  .flex_row()
                                  .on_key_down([this](const ui::KeyDownEvent& e, ui::Window&, ui::App&) {
                                    // A key that reaches the row is logged as "row:" plus its
                                    // name, telling it apart from a button's action.
                                    log_.push_back("row:" + e.keystroke.key);
                                  })
                                  .children(std::move(buttons)));
    });
    // Drawing lays the buttons out; pointer and focus dispatch below work on that layout.
    ASSERT_TRUE(w().draw());
  }
  void TearDown() override {
    // Closing and then running the app until idle lets the window's teardown finish before the
    // next test opens one.
    tw_->close();
    ui::testing::app().run_until_idle();
  }
  ui::Window& w() { return tw_->window(); }
  // Centre of button i, e.g. i = 4 gives (144, 16).
  static ui::Point centre(int i) { return {32.0f * static_cast<float>(i) + 16, 16}; }
  void click(int i) {
    // A press and a release at the same point make a click.
    w().dispatch_mouse_down(ui::MouseDownEvent{ui::MouseButton::Left, centre(i), {}, 1});
    w().dispatch_mouse_up(ui::MouseUpEvent{ui::MouseButton::Left, centre(i), {}, 1});
  }
  // Focuses a button as a press does, releasing elsewhere so that no click happens.
  ui::FocusHandle focus(int i) {
    w().dispatch_mouse_down(ui::MouseDownEvent{ui::MouseButton::Left, centre(i), {}, 1});
    // Releasing at (-50, -50), outside every button, gives no click, but the press has already
    // moved focus to the button.
    w().dispatch_mouse_up(ui::MouseUpEvent{ui::MouseButton::Left, {-50, -50}, {}, 1});
    // Elements are found by their id path under the row, e.g. "/row/photo".
    ui::ElementState* state = w().find_element_state(std::string("/row/") + kIds[i]);
    EXPECT_NE(state, nullptr);
    // Returns an empty handle when the element is missing, and the EXPECT above has already
    // reported the failure.
    return state ? state->focus : ui::FocusHandle();
  }
  // held marks an auto-repeat; shift is the only modifier the cases vary.
  void key(const std::string& name, bool held = false, bool shift = false) {
    ui::KeyDownEvent e;
    e.keystroke.key = name;
    e.keystroke.modifiers.shift = shift;
    e.is_held = held;
    w().dispatch_key_down(e);
  }

  // Optional, so the window is made in SetUp rather than at construction.
  std::optional<ui::testing::TestWindow> tw_;
  std::vector<std::string> log_;
};

TEST_F(IconButtonInputTest, AClickRunsTheActionOfItsIdAndFocusesItWithoutARing) {
  for (int i = 0; i < kCount; ++i) {
    log_.clear();
    click(i);
    EXPECT_EQ(log_, std::vector<std::string>{kIds[i]});
    EXPECT_EQ(w().focused_element(), std::string("/row/") + kIds[i]);
    EXPECT_FALSE(w().focus_visible()) << kIds[i];
    // Redrawn before the key so that the next dispatch runs on a fresh frame.
    ASSERT_TRUE(w().draw());
    // Space repeats the clicked button's action.
    key("space");
    EXPECT_EQ(log_, (std::vector<std::string>{kIds[i], kIds[i]}));
  }
}

// Under the pointer the record button's dot stays red (the other buttons' glyphs turn white):
// the centre pixel of its drawn dot, resting and hovered.
TEST_F(IconButtonInputTest, HoveringRecordKeepsItsDotRed) {
  const auto centre_pixel = [&](int i) {
    const ui::ImageData shot = w().snapshot();
    // Offset of row 16 at the button's centre x, at 4 bytes per pixel: for record, (16 * 384 +
    // 144) * 4 = 25152.
    const size_t at = (static_cast<size_t>(16) * shot.width + static_cast<size_t>(centre(i).x)) * 4;
    return std::array<int, 3>{shot.pixels[at], shot.pixels[at + 1], shot.pixels[at + 2]};
  };
  constexpr int kRecord = 4;
  ASSERT_STREQ(kIds[kRecord], "record");
  const auto resting = centre_pixel(kRecord);
  // Red means a strong red channel with green well below it; a white glyph would fail the green
  // bound.
  EXPECT_GT(resting[0], 200);
  EXPECT_LT(resting[1], 160) << "red, not white";
  // Moving the pointer onto the button and redrawing applies its hover style.
  w().dispatch_mouse_move(ui::MouseMoveEvent{.position = centre(kRecord)});
  ASSERT_TRUE(w().draw());
  const auto hovered = centre_pixel(kRecord);
  EXPECT_GT(hovered[0], 200);
  EXPECT_LT(hovered[1], 160) << "still red under the pointer";
}

// Take photo and Switch lens sit side by side in the toolbar: their glyphs share little of
// their ink, so neither reads as the other.
TEST_F(IconButtonInputTest, ThePhotoAndSwitchLensGlyphsAreClearlyDifferent) {
  const ui::ImageData shot = w().snapshot();
  const auto ink = [&](int button, int x, int y) {
    // A pixel counts as ink when its brightest channel is over 120. Button b's pixel x sits at
    // 32*b + x in the shot.
    const uint8_t* p = &shot.pixels[(static_cast<size_t>(y) * shot.width + static_cast<size_t>(32 * button + x)) * 4];
    return std::max({p[0], p[1], p[2]}) > 120;
  };
  constexpr int kPhoto = 3, kFlip = 8;
  ASSERT_STREQ(kIds[kPhoto], "photo");
  ASSERT_STREQ(kIds[kFlip], "flip");
  int both = 0, either = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // both counts pixels inked in the same place in both buttons, either counts pixels inked in
      // at least one; e.g. 30 of 100 gives 0.3, under the bound.
      both += ink(kPhoto, x, y) && ink(kFlip, x, y);
      either += ink(kPhoto, x, y) || ink(kFlip, x, y);
    }
  }
  // Guards against an empty drawing, which would make the ratio below 0 over 0.
  ASSERT_GT(either, 0);
  EXPECT_LT(static_cast<double>(both) / either, 0.4) << both << " of " << either << " inked pixels shared";
}

TEST_F(IconButtonInputTest, EnterAndSpaceActOnceAndKeepTheFocus) {
  struct KeyCase {
    const char* key;
    bool held;
    bool shift;
    bool acts;
  };
  // Shift+Enter acts because modifiers are ignored. Held keys do not act, and neither do keys
  // other than Enter and Space.
  const KeyCase keys[] = {{"enter", false, false, true}, {"space", false, false, true},
                          {"enter", false, true, true},  {"enter", true, false, false},
                          {"space", true, false, false}, {"a", false, false, false},
                          {"escape", false, false, false}};
  for (int i = 0; i < kCount; ++i) {
    // Focuses the button without clicking it, so the log holds only what the keys cause.
    const ui::FocusHandle handle = focus(i);
    ASSERT_TRUE(handle.is_focused(w())) << kIds[i];
    for (const KeyCase& k : keys) {
      log_.clear();
      key(k.key, k.held, k.shift);
      // An acting key stops at the button; any other key travels on to the row.
      const std::vector<std::string> expected =
          k.acts ? std::vector<std::string>{kIds[i]} : std::vector<std::string>{std::string("row:") + k.key};
      EXPECT_EQ(log_, expected) << kIds[i] << " " << k.key << (k.held ? " held" : "") << (k.shift ? " shift" : "");
      // The focus stays on the button after every key, whether or not it acted.
      EXPECT_TRUE(handle.is_focused(w()));
    }
    // Redrawn before moving to the next button's focus press.
    ASSERT_TRUE(w().draw());
  }
}

TEST_F(IconButtonInputTest, KeysWithoutFocusReachNoButton) {
  // Nothing is focused, so no button's key listener runs and both keys reach the row.
  key("enter");
  key("space");
  EXPECT_EQ(log_, (std::vector<std::string>{"row:enter", "row:space"}));
}

}  // namespace
}  // namespace view
