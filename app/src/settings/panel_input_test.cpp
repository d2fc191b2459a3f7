// Input through the window: every clickable element of the panel with a click, Enter, Space,
// Ctrl+Enter, a held key and Tab, its command reaching the real `Settings::apply`; the size
// slider, the scrollbar and the sidebar's scrolling.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/src/settings/panel.h"
#include "app/src/settings/panel_harness.h"
#include "app/src/settings/preferences.h"
#include "base/env.h"
#include "base/file.h"
#include "base/testing/temp_folder.h"

namespace settings {
namespace {

using testing::PanelHarness;

// Tall enough that no page scrolls, so every element can be clicked where it is drawn.
constexpr ui::Size kTall{760, 1000};

// Describes the newest program start the window system recorded, prefixed by how many starts there
// were. A start of a program found as `<temp>/pavucontrol` with no arguments gives "1:
// pavucontrol", and an unrecorded gesture gives "no start".
std::string last_start(PanelHarness& h) {
  const auto& starts = h.window_system().starts;
  if (starts.empty()) return "no start";
  const win32::ProgramStart& s = starts.back();
  std::string what = std::filesystem::path(s.executable).filename().string();
  for (const std::string& a : s.arguments) {
    std::filesystem::path p(a);
    // An argument holding a '/' is cut to its last path part, so the expected strings do not
    // depend on the folders of the machine running the test. An argument without a slash is kept
    // whole.
    what += " " + (p.has_filename() && a.find('/') != std::string::npos ? p.filename().string() : a);
  }
  // The count shows that one gesture started exactly one program. A second start would read "2:
  // ...".
  return std::to_string(starts.size()) + ": " + what;
}

// One row of the gesture table. Each gesture gets its own fresh model: `setup` edits it before the
// harness takes it, the panel shows `page`, and `observe` is read before and after the gesture.
struct ElementCase {
  std::string name;
  uint8_t page;    // the page shown before the gesture
  std::string id;  // global element id
  std::function<void(SettingsModel&)> setup;
  std::function<std::string(PanelHarness&)> observe;
  std::string expected;  // what `observe` answers after one activation
};
// Lets gtest print a failing parameter by its name and id.
void PrintTo(const ElementCase& c, std::ostream* os) { *os << c.name << " " << c.id; }

std::string page_of(PanelHarness& h) { return "page " + std::to_string(h.settings().page); }
// The observers answer strings, so a before/after comparison and a failure message both show the
// whole state.
std::string pending(PanelHarness& h) {
  auto m = h.model().borrow();
  std::string s = "pending";
  for (const std::string& id : m->pending_actions) s += " " + id;
  return s;
}
std::string prefs(PanelHarness& h) {
  // Copied out of the temporary borrow, which lasts only until the end of this statement.
  const Preferences p = h.model().borrow()->preferences;
  return "overlay " + std::to_string(p.overlay) + " mic " + std::to_string(p.microphone) + " playback " +
         std::to_string(p.playback) + " motion " + std::to_string(p.motion) + " layout " +
         std::to_string(static_cast<int>(p.placement.layout)) + " ratio " + std::to_string(p.placement.ratio);
}
// Camera-page commands run with a phone in the model. Pairing is tested without one.
void with_phone(SettingsModel& m) { m.cached_phone = true; }
void no_setup(SettingsModel&) {}

// Starts on page 2, or on page 0 for item 2, so every navigation click changes the page. For
// example, nav(2) starts on page 0 and expects "page 2".
ElementCase nav(int i) {
  return {
      "navigation", static_cast<uint8_t>(i == 2 ? 0 : 2), "/settings-sidebar/navigation:" + std::to_string(i), no_setup,
      page_of,      "page " + std::to_string(i)};
}

// The fresh preferences: overlay on, microphone, playback off, motion on, Bubble, ratio 0.
const std::string kFresh = "overlay 1 mic 0 playback 0 motion 1 layout 0 ratio 0";

std::vector<ElementCase> element_cases() {
  std::vector<ElementCase> cases;
  for (int i = 0; i < 5; ++i) {
    cases.push_back(nav(i));
  }
  // Preference cases observe every preference at once, so a command that also changed another
  // field would fail too.
  auto pref = [](const char* name, uint8_t page, std::string id, std::string expected) {
    return ElementCase{name, page, std::move(id), no_setup, prefs, std::move(expected)};
  };
  cases.push_back(pref("toggle_overlay", 1, "/studio-page:1/enable-overlay",
                       "overlay 0 mic 0 playback 0 motion 1 layout 0 ratio 0"));
  const char* layouts[] = {"Left", "Right", "Top", "Bottom"};
  // Layout i becomes number i + 1: Left gives "layout 1" and Bottom gives "layout 4". Layout 0 is
  // the fresh one.
  for (int i = 0; i < 4; ++i) {
    cases.push_back(pref(layouts[i], 1, std::string("/studio-page:1/") + layouts[i],
                         "overlay 1 mic 0 playback 0 motion 1 layout " + std::to_string(i + 1) + " ratio 0"));
  }
  // Starts from Top so that Free visibly changes the layout back to 0. From the fresh layout, the
  // expected value would equal the value before, and gestures that must not act could not be told
  // apart.
  ElementCase free = pref("Free", 1, "/studio-page:1/Free", kFresh);
  free.setup = [](SettingsModel& m) { m.preferences.placement.layout = Layout::Top; };
  cases.push_back(free);
  // Shapes 1 to 3 start from the fresh ratio 0. Shape 0 needs the setup below that starts it at
  // ratio 2.
  for (int r = 1; r < 4; ++r) {
    cases.push_back(pref("shape", 1, "/studio-page:1/shape:" + std::to_string(r),
                         "overlay 1 mic 0 playback 0 motion 1 layout 0 ratio " + std::to_string(r)));
  }
  ElementCase square = pref("shape_0", 1, "/studio-page:1/shape:0", kFresh);
  square.setup = [](SettingsModel& m) { m.preferences.placement.ratio = 2; };
  cases.push_back(square);
  cases.push_back(
      pref("microphone", 2, "/studio-page:2/Microphone", "overlay 1 mic 1 playback 0 motion 1 layout 0 ratio 0"));
  cases.push_back(
      pref("playback", 2, "/studio-page:2/System audio", "overlay 1 mic 0 playback 1 motion 1 layout 0 ratio 0"));
  cases.push_back(
      pref("motion", 4, "/studio-page:4/Animations", "overlay 1 mic 0 playback 0 motion 0 layout 0 ratio 0"));
  // The expected value "pending mirror" means the command queued exactly one action and nothing
  // else.
  auto queued = [](const char* name, std::string id, std::string action, bool phone) {
    return ElementCase{name, 0, std::move(id), phone ? with_phone : no_setup, pending, "pending " + action};
  };
  cases.push_back(queued("mirror", "/studio-page:0/Mirror image", "mirror", true));
  cases.push_back(queued("flip", "/studio-page:0/Switch lens", "flip", true));
  cases.push_back(queued("format_0", "/studio-page:0/format:0", "format-0", true));
  cases.push_back(queued("format_1", "/studio-page:0/format:1", "format-1", true));
  cases.push_back(queued("format_2", "/studio-page:0/format:2", "format-2", true));
  cases.push_back(queued("pairing", "/studio-page:0/pair", "pairing", false));
  // These commands start a program through the window system, observed by `last_start`.
  auto outside = [](const char* name, uint8_t page, std::string id, std::string expected) {
    return ElementCase{name, page, std::move(id), no_setup, last_start, std::move(expected)};
  };
  cases.push_back(outside("photos", 3, "/studio-page:3/Photos", "1: xdg-open Tovra"));
  cases.push_back(outside("videos", 3, "/studio-page:3/Recordings", "1: xdg-open Tovra"));
  cases.push_back(
      outside("access", 2, "/studio-page:2/Microphone access", "1: pavucontrol"));
  cases.push_back(outside("policy", 4, "/studio-page:4/Privacy policy", "1: xdg-open PRIVACY.txt"));
  cases.push_back(outside("license", 4, "/studio-page:4/License", "1: xdg-open LICENSE.txt"));
  cases.push_back(outside("notices", 4, "/studio-page:4/Third-party notices", "1: xdg-open THIRD_PARTY_NOTICES.txt"));
  cases.push_back(outside("updates", 4, "/studio-page:4/Check for updates", "1: tovra-update"));
  return cases;
}

// Click, Enter, Space and Ctrl+Enter must activate. A held Enter and Tab must leave the element's
// state as it was.
enum class Gesture { Click, Enter, Space, CtrlEnter, HeldEnter, Tab };
constexpr Gesture kGestures[] = {Gesture::Click,     Gesture::Enter,     Gesture::Space,
                                 Gesture::CtrlEnter, Gesture::HeldEnter, Gesture::Tab};
const char* gesture_name(Gesture g) {
  switch (g) {
    case Gesture::Click:
      return "click";
    case Gesture::Enter:
      return "enter";
    case Gesture::Space:
      return "space";
    case Gesture::CtrlEnter:
      return "ctrl+enter";
    case Gesture::HeldEnter:
      return "held enter";
    case Gesture::Tab:
      return "tab";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

class ElementInput : public ::testing::TestWithParam<ElementCase> {};

TEST_P(ElementInput, ActivatesOnClickEnterAndSpaceOnly) {
  const ElementCase& c = GetParam();
  // The one sound settings program "Microphone access" finds.
  base::testing::TempFolder bin("tovra-panel-bin");
  // A one-line shell script, made executable for its owner by the next line. PATH then holds only
  // this folder, so it is the sole program the lookup can find.
  std::ofstream(bin.path() / "pavucontrol") << "#!/bin/sh\n";
  std::filesystem::permissions(bin.path() / "pavucontrol", std::filesystem::perms::owner_all);
  base::ScopedEnvVar path("PATH", bin.path().string());
  // Cleared so the machine's desktop setting does not reach the run.
  base::ScopedEnvVar desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  for (Gesture g : kGestures) {
    SCOPED_TRACE(gesture_name(g));
    // A fresh model and harness per gesture keep one gesture's effect from reaching the next.
    SettingsModel model;
    c.setup(model);
    PanelHarness h(kTall, 1, std::move(model));
    // The page is set before the draw, so the element's bounds exist when `centre` or `focus`
    // looks them up.
    h.update([&](Settings& s) { s.page = c.page; });
    h.draw();
    const std::string before = c.observe(h);
    switch (g) {
      case Gesture::Click:
        h.click(h.centre(c.id));
        // The clicked element keeps the focus, without showing it.
        EXPECT_TRUE(h.focused(c.id));
        EXPECT_FALSE(h.window().focus_visible());
        break;
      case Gesture::Enter:
        h.focus(c.id);
        h.key("enter");
        break;
      case Gesture::Space:
        h.focus(c.id);
        h.key("space");
        break;
      case Gesture::CtrlEnter:
        h.focus(c.id);
        h.key("enter", {.control = true});
        break;
      case Gesture::HeldEnter:
        h.focus(c.id);
        // The third argument marks the key as a repeat, like a key that is held down.
        h.key("enter", {}, true);
        break;
      case Gesture::Tab:
        h.focus(c.id);
        h.key("tab");
        break;
    }
    // Tab only moves the focus, and a repeated Enter must not act again, so both must leave
    // `observe` at its earlier answer.
    const bool activates = g != Gesture::HeldEnter && g != Gesture::Tab;
    if (activates) {
      EXPECT_EQ(c.observe(h), c.expected);
    } else {
      EXPECT_EQ(c.observe(h), before);
    }
  }
}

// gtest names allow only letters, digits and '_', and table names repeat ("shape" three times), so
// the index is appended. The first shape row becomes "shape_11".
INSTANTIATE_TEST_SUITE_P(Table, ElementInput, ::testing::ValuesIn(element_cases()),
                         [](const ::testing::TestParamInfo<ElementCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n + "_" + std::to_string(info.index);
                         });

// Navigation changes only the page and must not write the file. A preference click must, and the
// file must parse back with the new microphone value.
TEST(ElementInput, SavesAfterAPreferenceCommandButNotAfterAPageChange) {
  PanelHarness h(kTall, 1);
  h.draw();
  h.click(h.centre("/settings-sidebar/navigation:2"));
  EXPECT_FALSE(h.saved());
  h.settle();
  h.click(h.centre("/studio-page:2/Microphone"));
  EXPECT_TRUE(h.saved());
  // If the file cannot be read, empty text is parsed. The test goes on only if parsing yields
  // preferences.
  std::optional<Preferences> stored = parse_preferences(base::read_text_file(h.preferences_file()).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->microphone);
}

// ---- The size slider.

struct SliderFixture {
  PanelHarness h{kTall, 1};
  ui::Bounds track;

  // The track is read from settings after the first draw of page 1. The dereference relies on that
  // draw having placed the slider.
  SliderFixture() {
    h.update([](Settings& s) { s.page = 1; });
    h.draw();
    track = *h.settings().slider_track;
  }
  float size() { return h.model().borrow()->preferences.placement.size; }
  void press(float x) {
    const ui::Point at{x, track.center().y};
    h.window().dispatch_mouse_move({.position = at});
    h.window().dispatch_mouse_down({.button = ui::MouseButton::Left, .position = at});
  }
  // With `held` false this is a move after the button went up unseen, as when it was released
  // outside the window.
  void move(float x, bool held) {
    h.window().dispatch_mouse_move({.position = {x, track.center().y}, .left_pressed = held, .any_pressed = held});
  }
};

// The track sits 10 px inside the slider on each side. Its left end gives size 0.14, its right end
// 0.48, and its centre the midpoint (0.14 + 0.48) / 2 = 0.31. Presses 5 px beyond either end clamp
// to the ends. A press sets the size without saving; only the release saves.
TEST(SizeSlider, TheTrackSpansTheSizeRangeBetweenTheThumbCentres) {
  SliderFixture f;
  // Inside the slider's border and padding.
  const ui::Bounds slider = f.h.bounds("/studio-page:1/size-slider");
  EXPECT_FLOAT_EQ(f.track.left(), slider.left() + 10);
  EXPECT_FLOAT_EQ(f.track.right(), slider.right() - 10);
  struct Case {
    float x;
    float size;
  };
  for (Case c : {Case{f.track.left(), 0.14f}, Case{f.track.center().x, 0.31f}, Case{f.track.right(), 0.48f},
                 Case{f.track.left() - 5, 0.14f}, Case{f.track.right() + 5, 0.48f}}) {
    f.press(c.x);
    EXPECT_NEAR(f.size(), c.size, 1e-5) << c.x;
    EXPECT_TRUE(f.h.settings().slider_dragging);
    EXPECT_FALSE(f.h.saved());
    EXPECT_FALSE(f.h.window().focus_visible());
    f.h.window().dispatch_mouse_up({.button = ui::MouseButton::Left, .position = {c.x, f.track.center().y}});
    EXPECT_TRUE(f.h.saved());
    // Clears the saved flag so the next loop's release is checked afresh.
    f.h.forget_save();
    f.h.settle();
  }
}

// In both runs, a move to half the track width past the left end sets size 0.31 without a save.
// The release, inside or after leaving the window, saves once. A second release and an unheld move
// afterwards change nothing.
TEST(SizeSlider, ADragFollowsThePointerAndSavesOnceOnRelease) {
  for (bool outside : {false, true}) {
    SCOPED_TRACE(outside ? "released outside" : "released inside");
    SliderFixture f;
    f.press(f.track.left());
    f.h.settle();
    f.move(f.track.left() + f.track.size.width / 2, true);
    EXPECT_NEAR(f.size(), 0.31f, 1e-5);
    EXPECT_TRUE(f.h.window().needs_redraw());
    f.h.settle();
    EXPECT_FALSE(f.h.saved());
    const ui::Point release = outside ? ui::Point{2000, 2000} : f.track.center();
    if (outside) f.h.window().dispatch_mouse_exited();
    f.h.window().dispatch_mouse_up({.button = ui::MouseButton::Left, .position = release});
    EXPECT_TRUE(f.h.saved());
    EXPECT_FALSE(f.h.settings().slider_dragging);
    f.h.forget_save();
    f.h.window().dispatch_mouse_up({.button = ui::MouseButton::Left, .position = release});
    f.move(f.track.left(), false);
    EXPECT_FALSE(f.h.saved());
    EXPECT_NEAR(f.size(), 0.31f, 1e-5);
  }
}

// The drag ends at the move without a button, keeping the size from the press (the centre, 0.31)
// rather than following the pointer to the right end.
TEST(SizeSlider, AMoveWithoutTheButtonEndsTheDragWithASaveAndNoRender) {
  SliderFixture f;
  f.press(f.track.center().x);
  f.h.settle();
  f.move(f.track.right(), false);
  EXPECT_TRUE(f.h.saved());
  EXPECT_FALSE(f.h.settings().slider_dragging);
  EXPECT_FALSE(f.h.window().needs_redraw());
  EXPECT_NEAR(f.size(), 0.31f, 1e-5);
}

// Twenty Up presses, all after the first sent as repeats, reach the 0.48 bound. Twenty Left/Down
// repeats reach 0.14. A letter and Enter leave the size alone.
TEST(SizeSlider, HeldArrowKeysStepToTheBoundsAndSaveEachStep) {
  SliderFixture f;
  f.h.focus("/studio-page:1/size-slider");
  for (int i = 0; i < 20; ++i) {
    f.h.key("up", {}, i > 0);
    f.h.settle();
  }
  EXPECT_NEAR(f.size(), 0.48f, 1e-5);
  f.h.forget_save();
  f.h.key("right", {}, true);
  EXPECT_NEAR(f.size(), 0.48f, 1e-5);
  EXPECT_TRUE(f.h.saved());  // a step at the bound saves again
  for (int i = 0; i < 20; ++i) f.h.key(i % 2 ? "left" : "down", {}, true);
  EXPECT_NEAR(f.size(), 0.14f, 1e-5);
  const float before = f.size();
  f.h.key("a");
  f.h.key("enter");
  EXPECT_EQ(f.size(), before);
}

// ---- The scrollbar.

struct ScrollFixture {
  // 300 px high on page 4, so the page overflows and a scrollbar is drawn.
  PanelHarness h{{760, 300}, 1};
  ui::Bounds track;
  ScrollFixture() {
    h.update([](Settings& s) { s.page = 4; });
    h.draw();
    h.draw();
    track = *h.settings().scrollbar_track;
  }
  // The offset is negative when scrolled down, so the negation gives the distance scrolled, from 0
  // to `max()`.
  float scroll() const { return -h.settings().scroll_handle.offset().y; }
  float max() const { return h.settings().scroll_handle.max_offset().height; }
  void press(float y) {
    const ui::Point at{track.center().x, y};
    h.window().dispatch_mouse_move({.position = at});
    h.window().dispatch_mouse_down({.button = ui::MouseButton::Left, .position = at});
  }
};

// The track leaves 8 px above and below the 300 px panel. A press on the thumb at the top starts a
// drag without scrolling. A press at the bottom jumps to the end, and one near the top jumps back,
// with the new drag starting from offset 0.
TEST(Scrollbar, APressOnTheThumbKeepsThePageAndOneBesideItJumps) {
  ScrollFixture f;
  ASSERT_GT(f.max(), 50);
  EXPECT_FLOAT_EQ(f.track.top(), 8);
  EXPECT_FLOAT_EQ(f.track.size.height, 300 - 16);
  f.press(f.track.top() + 2);
  EXPECT_FLOAT_EQ(f.scroll(), 0);
  ASSERT_TRUE(f.h.settings().scrollbar_drag);
  f.h.window().dispatch_mouse_up(
      {.button = ui::MouseButton::Left, .position = {f.track.center().x, f.track.top() + 2}});
  EXPECT_FALSE(f.h.settings().scrollbar_drag);
  EXPECT_FALSE(f.h.saved());  // a scrollbar drag saves nothing
  f.h.settle();
  f.press(f.track.bottom() - 1);
  EXPECT_FLOAT_EQ(f.scroll(), f.max());
  f.h.window().dispatch_mouse_up({.button = ui::MouseButton::Left, .position = {}});
  f.h.settle();
  f.press(f.track.top() + 1);
  EXPECT_FLOAT_EQ(f.scroll(), 0);
  EXPECT_EQ(f.h.settings().scrollbar_drag->start_offset, 0);
}

TEST(Scrollbar, ADragMovesThePageByTheThumbsRatio) {
  ScrollFixture f;
  f.press(f.track.top() + 2);
  f.h.settle();
  const float v = f.h.settings().scroll_handle.bounds().size.height;
  const float h = f.track.size.height;
  // The thumb's length is the track scaled by the visible share of the content, at least 28 px and
  // at most the track. With a 284 px track, 300 px visible and 300 px hidden, t = 142, and a 10 px
  // move scrolls 10 · 300 / 142 ≈ 21.1 px.
  const float t = std::min(h, std::max(28.0f, h * v / (v + f.max())));
  f.h.window().dispatch_mouse_move({.position = {f.track.center().x, f.track.top() + 2 + 10}, .left_pressed = true});
  EXPECT_NEAR(f.scroll(), std::min(f.max(), 10 * f.max() / (h - t)), 1e-3);
  EXPECT_TRUE(f.h.window().needs_redraw());
  f.h.settle();
  EXPECT_NEAR(-f.h.settings().scroll_handle.offset().y, f.scroll(), 1e-3);
}

TEST(Scrollbar, AWheelTurnRepaintsTheThumbAndANewPageStartsAtTheTop) {
  ScrollFixture f;
  const ui::Point over_page{300, 150};
  // A -60 pixel delta scrolls the page 60 px down. Changing the page must reset the scroll to 0.
  f.h.window().dispatch_scroll_wheel({.position = over_page, .delta = {ui::ScrollDelta::Unit::Pixels, {0, -60}}});
  EXPECT_FLOAT_EQ(f.scroll(), 60);
  EXPECT_TRUE(f.h.window().needs_redraw());
  f.h.settle();
  f.h.click(f.h.centre("/settings-sidebar/navigation:1"));
  EXPECT_EQ(f.h.settings().page, 1);
  EXPECT_FLOAT_EQ(f.scroll(), 0);
}

// ---- The sidebar on a short panel.

TEST(Sidebar, ScrollsOnAShortPanelSoThatEveryPageStaysReachable) {
  // At 266 px high the sidebar's items overflow. Thirty lines of wheel scrolling bring the last
  // item fully into the panel, where a click on it opens page 4.
  PanelHarness h({624, 266}, 1);
  h.draw();
  ui::ElementState* bar = h.window().find_element_state("/settings-sidebar");
  ASSERT_NE(bar, nullptr);
  ASSERT_GT(bar->scroll_max.height, 0);
  // Items keep their height instead of squeezing.
  EXPECT_FLOAT_EQ(h.bounds("/settings-sidebar/navigation:4").size.height, 40);
  const ui::Point over_bar{100, 150};
  for (int i = 0; i < 10; ++i) {
    h.window().dispatch_scroll_wheel({.position = over_bar, .delta = {ui::ScrollDelta::Unit::Lines, {0, -3}}});
    h.settle();
  }
  const ui::Bounds about = h.bounds("/settings-sidebar/navigation:4");
  ASSERT_LE(about.bottom(), 266);
  h.click(about.center());
  EXPECT_EQ(h.settings().page, 4);
}

TEST(Sidebar, DoesNotScrollWhenItFits) {
  // At 520 px high the sidebar fits, so it has nothing to scroll, and the release line's bottom
  // sits 18 px (±1) above the panel's bottom.
  PanelHarness h({760, 520}, 1);
  h.draw();
  ui::ElementState* bar = h.window().find_element_state("/settings-sidebar");
  ASSERT_NE(bar, nullptr);
  EXPECT_FLOAT_EQ(bar->scroll_max.height, 0);
  // The list of pages fills the sidebar down to the status row and the release line, which
  // sit at the bottom.
  const std::vector<ui::Window::InspectedBox> boxes = h.window().inspect();
  const int release = ui::testing::find_box(boxes, std::string("Tovra ") + kRelease);
  ASSERT_GE(release, 0);
  EXPECT_NEAR(boxes[release].bounds.bottom(), 520 - 18, 1);
}

}  // namespace
}  // namespace settings
