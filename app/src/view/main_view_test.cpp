// The island through its window, against a root state the test builds: what every button and
// key reaches (the shell's own dispatcher, whose messages to the phone the test reads), the
// "hide" rule, quitting, focus after clicks and keys, hover and Escape, and the close request.
#include "app/src/view/main_view.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/src/view/testing/root_state.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "ui/testing/test_app.h"

namespace view {
namespace {

using std::chrono::milliseconds;
using testing::RootState;

// Every test here shares the one application that ui::testing::app returns, so anything a test
// sets on it, such as the clock the hint test installs, is put back before that test moves on.
ui::App& app() { return ui::testing::app(); }

// Everything an action can change that the test can see, so that "nothing happened" is one
// comparison.
struct Observed {
  // Each field holds only what a test compares; a value that can be set or unset, such as leave_at
  // or the notice, is kept as a flag for whether it is set.
  bool settings_open = false;
  bool settings_requested = false;
  bool pinned = false;
  bool expanded = false;
  bool stay_collapsed = false;
  bool leave_at = false;
  bool stop = false;
  bool paused = false;
  bool mirror = false;
  bool recording = false;
  bool recording_paused = false;
  bool photo_requested = false;
  bool notice = false;
  // The shell's quality_index as it stands; the resolution button is expected to step it round 0,
  // 1, 2.
  uint32_t quality = 0;
  // How many control messages the test took from the root state; observe copies in the count its
  // caller passes and does not read the messages itself.
  size_t sent = 0;
  // The defaulted comparison covers every field, so one EXPECT_EQ catches any change a test did
  // not expect.
  bool operator==(const Observed&) const = default;
};

// Reads the shell's fields inside root.read and the capture shares through their atomic loads;
// callers pass 0 before an action and the size of root.sent() after it.
Observed observe(RootState& root, size_t sent) {
  Observed o = root.read([](const shell::Tovra& t) {
    Observed r;
    r.settings_open = t.settings_open;
    r.settings_requested = t.settings_requested;
    r.pinned = t.island.pinned;
    r.expanded = t.island.expanded;
    r.stay_collapsed = t.island.stay_collapsed;
    r.leave_at = t.island.leave_at.has_value();
    r.quality = t.quality_index;
    return r;
  });
  capture::CaptureShares& s = root.shares();
  o.stop = s.stop->load();
  o.paused = s.paused->load();
  o.mirror = s.mirror->load();
  o.recording = s.capture->recording.load();
  o.recording_paused = s.capture->recording_paused.load();
  o.photo_requested = s.capture->photo_requested.load();
  o.notice = s.capture->notice.get().has_value();
  o.sent = sent;
  return o;
}

// The island states in which the buttons show, each as the shell would leave it.
enum class Scene { Preview, Recording, ConnectedCard, SettingsOpen, RestingPill, PairingWithPhone };

// Only the resting pill and the pairing card with a phone resize the island (72 x 32 at expansion
// 0, 452 x 250 at expansion 1); the other scenes keep the root state's own island. In every scene
// a phone labelled "iPhone" is present, the island is pinned and the overlay is off; only
// ConnectedCard leaves the source not live.
void set_scene(RootState& root, Scene scene) {
  if (scene == Scene::RestingPill) root.set_island({72, 32}, 0);
  if (scene == Scene::PairingWithPhone) root.set_island({452, 250}, 1);
  root.update([&](shell::Tovra& t) {
    t.pairing_card = scene == Scene::PairingWithPhone;
    t.status.source_label = "iPhone";
    t.status.live = scene != Scene::ConnectedCard;
    t.settings_open = scene == Scene::SettingsOpen;
    t.island.pinned = true;
    t.settings_model.borrow()->preferences.overlay = false;
  });
  // The start time is stamped at the manual clock's now, so the frame counts the clip as started
  // and not as starting.
  if (scene == Scene::Recording) {
    root.shares().capture->recording = true;
    root.shares().capture->recording_started.set(root.clock().now());
  }
}

// For example header_id("settings") gives "/tovra-island/header/settings", the element path that
// find_element_state and focused_element use.
std::string header_id(const char* id) { return std::string("/tovra-island/header/") + id; }
std::string toolbar_id(const char* id) { return std::string("/tovra-island/capture-toolbar/") + id; }

enum class Row { Header, Pill, Toolbar, Card };

// id is the dispatcher's action name that expect_dispatched switches on; the same id can sit at
// several global_ids, as "record" does in the toolbar, the pill and the header.
struct Target {
  const char* id;
  Scene scene;
  std::string global_id;
  Row row;  // where it sits, for the case's name
};

// The tests below take entries by index: 2 must stay "hide", 3 "dismiss" and 4 the toolbar's
// "photo" in the preview, so new entries belong after these.
const std::vector<Target>& targets() {
  static const std::vector<Target> list = {
      {"settings", Scene::Preview, header_id("settings"), Row::Header},
      {"back", Scene::SettingsOpen, header_id("back"), Row::Header},
      {"hide", Scene::Preview, header_id("hide"), Row::Header},
      {"dismiss", Scene::Preview, header_id("dismiss"), Row::Header},
      {"photo", Scene::Preview, toolbar_id("photo"), Row::Toolbar},
      {"record", Scene::Preview, toolbar_id("record"), Row::Toolbar},
      {"record-pause", Scene::Recording, toolbar_id("record-pause"), Row::Toolbar},
      {"record-stop", Scene::Recording, toolbar_id("record-stop"), Row::Toolbar},
      {"mirror", Scene::Preview, toolbar_id("mirror"), Row::Toolbar},
      {"flip", Scene::Preview, toolbar_id("flip"), Row::Toolbar},
      {"resolution", Scene::Preview, toolbar_id("resolution"), Row::Toolbar},
      {"pause", Scene::Preview, toolbar_id("pause"), Row::Toolbar},
      {"start-camera", Scene::ConnectedCard, "/tovra-island/start-camera", Row::Card},
      // The same ids where the pill and the header carry them.
      {"record", Scene::RestingPill, "/tovra-island/record", Row::Pill},
      {"record", Scene::PairingWithPhone, header_id("compact-record/record"), Row::Header},
  };
  return list;
}

// What reaching the dispatcher with `id` changed, as the dispatcher's own rules say.
void expect_dispatched(const char* id, const Observed& before, const Observed& after,
                       const std::vector<net::Control>& sent) {
  // Starts from the state before and copies in the message count after, so the count itself never
  // fails the comparison; each id then sets only the fields it should change. An id without a
  // branch here, such as "flip", must change nothing the test observes and is checked through its
  // messages alone. For example "resolution" from quality 2 expects 0.
  const std::string a(id);
  Observed expected = before;
  expected.sent = after.sent;
  if (a == "settings") {
    expected.settings_requested = true;
  } else if (a == "back") {
    expected.settings_open = false;
    expected.pinned = true;
  } else if (a == "dismiss") {
    expected.stop = true;
  } else if (a == "photo") {
    expected.photo_requested = true;
  } else if (a == "record") {
    expected.recording = true;
    expected.notice = true;
  } else if (a == "record-pause") {
    expected.recording_paused = !before.recording_paused;
  } else if (a == "record-stop") {
    expected.recording = false;
  } else if (a == "mirror") {
    expected.mirror = !before.mirror;
  } else if (a == "resolution") {
    expected.quality = (before.quality + 1) % 3;
  } else if (a == "pause") {
    expected.paused = !before.paused;
  } else if (a == "start-camera") {
    expected.paused = false;
  }
  EXPECT_EQ(after, expected) << id;
  auto has = [&](auto predicate) {
    for (const net::Control& m : sent) {
      if (predicate(m)) return true;
    }
    return false;
  };
  if (a == "flip") {
    EXPECT_TRUE(has([](const net::Control& m) { return std::holds_alternative<net::control::Flip>(m); }));
  }
  if (a == "resolution") {
    EXPECT_TRUE(has([](const net::Control& m) { return std::holds_alternative<net::control::Configure>(m); }));
  }
  if (a == "pause" || a == "start-camera" || a == "record") {
    // For "pause" the message carries the new state, so a running camera (paused false) must send
    // Pause with paused true; "start-camera" and "record" must both send Pause with paused false,
    // resuming the phone.
    const bool want = a == "pause" ? !before.paused : false;
    EXPECT_TRUE(has([&](const net::Control& m) {
      auto* p = std::get_if<net::control::Pause>(&m);
      return p && p->paused == want;
    })) << id;
  }
  // These six act only on local state, so any message to the phone counts as a failure.
  if (a == "settings" || a == "back" || a == "dismiss" || a == "photo" || a == "mirror" || a == "record-stop") {
    EXPECT_TRUE(sent.empty()) << id;
  }
}

enum class Input { Click, Enter, Space, ShiftEnter, HeldEnter, OtherKey };
// The names only label the trace; OtherKey's name is the very key that the test sends.
const char* name(Input i) {
  switch (i) {
    case Input::Click:
      return "click";
    case Input::Enter:
      return "enter";
    case Input::Space:
      return "space";
    case Input::ShiftEnter:
      return "shift+enter";
    case Input::HeldEnter:
      return "held enter";
    case Input::OtherKey:
      return "a";
  }
  return "";
}

class IslandInput : public ::testing::Test {
 protected:
  // A fresh root state in `scene`, its window drawn, and the centre of the target as the
  // window laid it out; none when the frame did not draw it.
  std::optional<ui::Point> prepare(const Target& t) {
    // Emplacing destroys the previous root state first, so each input starts from a fresh scene
    // with nothing observed or sent.
    root_.emplace(app());
    set_scene(*root_, t.scene);
    ui::Window& w = root_->open_window(1);
    EXPECT_TRUE(w.draw());
    ui::ElementState* state = w.find_element_state(t.global_id);
    // An element that is missing or has empty bounds was not laid out in this scene; returning
    // nothing makes the caller fail with the element's path.
    if (!state || state->bounds.empty()) return std::nullopt;
    return state->bounds.center();
  }

  // Puts the pointer on `p` as the user would before clicking there, so that the click
  // brings no hover change of its own.
  void point_at(ui::Point p) {
    // The move goes in before the action and both draws run, so any hover change the move brings
    // happens before the state is observed.
    ui::MouseMoveEvent move;
    move.position = p;
    root_->window().dispatch_mouse_move(move);
    EXPECT_TRUE(root_->window().draw());
    // Clears any leave time left by the hover change, so the snapshot taken before the action has
    // none set.
    root_->update([](shell::Tovra& t) { t.island.leave_at.reset(); });
    EXPECT_TRUE(root_->window().draw());
  }

  // Moves to the point first so the window hit-tests the same element it then gets a left press
  // and release on, with a click count of 1.
  void click(ui::Point p) {
    ui::Window& w = root_->window();
    ui::MouseMoveEvent move;
    move.position = p;
    w.dispatch_mouse_move(move);
    w.dispatch_mouse_down(ui::MouseDownEvent{ui::MouseButton::Left, p, {}, 1});
    w.dispatch_mouse_up(ui::MouseUpEvent{ui::MouseButton::Left, p, {}, 1});
  }

  // held marks the key-down as a repeat, which the button test expects to change nothing.
  void key(const std::string& k, bool shift = false, bool held = false) {
    ui::KeyDownEvent e;
    e.keystroke.key = k;
    e.keystroke.modifiers.shift = shift;
    e.is_held = held;
    root_->window().dispatch_key_down(e);
  }

  // Returns an empty handle when the element is missing; the draw lets the focus take effect in a
  // frame before the key is sent.
  ui::FocusHandle focus(const std::string& global_id) {
    ui::ElementState* state = root_->window().find_element_state(global_id);
    if (!state) return {};
    root_->window().focus(state->focus);
    EXPECT_TRUE(root_->window().draw());
    return state->focus;
  }

  // Drops the root state at the end of each test, so its windows and entity do not outlive the
  // test.
  void TearDown() override { root_.reset(); }

  std::optional<RootState> root_;
};

// One target of the table (by index) per case; "hide" and "dismiss" have tests of their own.
class IslandButtonInput : public IslandInput, public ::testing::WithParamInterface<size_t> {};

// Each input runs on its own fresh scene, because an acting input changes state that the next one
// would otherwise start from.
TEST_P(IslandButtonInput, ReachesTheDispatcherByClickEnterAndSpaceOnly) {
  const Input inputs[] = {Input::Click,      Input::Enter,     Input::Space,
                          Input::ShiftEnter, Input::HeldEnter, Input::OtherKey};
  const Target& t = targets()[GetParam()];
  for (Input input : inputs) {
    SCOPED_TRACE(std::string(t.id) + " by " + name(input));
    std::optional<ui::Point> at = prepare(t);
    ASSERT_TRUE(at) << "no element " << t.global_id;
    point_at(*at);
    // Taken after the pointer move but before focusing, so focusing alone must also leave every
    // observed field unchanged for the inputs that do not act.
    const Observed before = observe(*root_, 0);
    ui::FocusHandle handle;
    if (input != Input::Click) handle = focus(t.global_id);
    switch (input) {
      case Input::Click:
        click(*at);
        break;
      case Input::Enter:
        key("enter");
        break;
      case Input::Space:
        key("space");
        break;
      case Input::ShiftEnter:
        key("enter", true);
        break;
      case Input::HeldEnter:
        key("enter", false, true);
        break;
      case Input::OtherKey:
        key("a");
        break;
    }
    std::vector<net::Control> sent = root_->sent();
    const Observed after = observe(*root_, sent.size());
    // Shift+Enter acts like Enter, while a held Enter and any other key must leave everything as
    // it was.
    const bool acts =
        input == Input::Click || input == Input::Enter || input == Input::Space || input == Input::ShiftEnter;
    if (acts) {
      expect_dispatched(t.id, before, after, sent);
    } else {
      EXPECT_EQ(after, before);
    }
    if (input == Input::Click) {
      EXPECT_FALSE(root_->window().focus_visible()) << "a click shows no focus ring";
    } else {
      EXPECT_TRUE(handle.is_focused(root_->window())) << "a key keeps the button's focus";
    }
    // Every acting input asks for a new frame.
    if (acts) {
      EXPECT_TRUE(root_->window().needs_redraw());
    }
  }
}

// Keeps indices rather than targets so that the name generator can look up each case's row; "hide"
// and "dismiss" are tested separately because they do not go through expect_dispatched's rules.
std::vector<size_t> dispatched_targets() {
  std::vector<size_t> out;
  for (size_t i = 0; i < targets().size(); ++i) {
    const std::string id = targets()[i].id;
    if (id != "hide" && id != "dismiss") out.push_back(i);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Targets, IslandButtonInput, ::testing::ValuesIn(dispatched_targets()), [](const auto& info) {
  const Target& t = targets()[info.param];
  // For example "record-pause" in the toolbar is named "record_pause_in_toolbar"; the dashes
  // become underscores because test names allow only letters, digits and underscores. The row
  // keeps the three "record" cases apart.
  std::string name = std::string(t.id) + "_in_" +
                     (t.row == Row::Header ? "header"
                      : t.row == Row::Pill ? "pill"
                      : t.row == Row::Card ? "card"
                                           : "toolbar");
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
});

// Tab from an unfocused island walks the header's buttons, then the toolbar's, left to right,
// and wraps; Shift+Tab walks back; Space acts on the button Tab reached, which shows the ring.
TEST_F(IslandInput, TabWalksEveryButtonInReadingOrderAndSpaceActs) {
  // Entry 4 is "photo" in the preview; prepare serves only to build that scene and draw it.
  const Target& photo = targets()[4];
  ASSERT_TRUE(prepare(photo));
  ui::Window& w = root_->window();
  std::vector<std::string> walk;
  // At most 40 presses are made; the walk stops on no focus or when focus comes back to the first
  // button, so the list holds each button once.
  for (int i = 0; i < 40; ++i) {
    key("tab");
    EXPECT_TRUE(w.draw());
    std::string id = w.focused_element();
    if (id.empty() || (!walk.empty() && id == walk.front())) break;
    walk.push_back(std::move(id));
  }
  const std::vector<std::string> expected = {
      header_id("settings"),      header_id("hide"),       header_id("dismiss"),    toolbar_id("photo"),
      toolbar_id("record"),       toolbar_id("mirror"),    toolbar_id("flip"),      toolbar_id("resolution"),
      toolbar_id("pause")};
  for (const std::string& id : expected) {
    EXPECT_NE(std::find(walk.begin(), walk.end(), id), walk.end()) << id << " is not reached by Tab";
  }
  // Reading order means that each button starts at or after the bottom of the one before or to the
  // right of its right edge, with 1 px of slack.
  for (size_t i = 1; i < walk.size(); ++i) {
    const ui::Bounds a = w.find_element_state(walk[i - 1])->bounds;
    const ui::Bounds b = w.find_element_state(walk[i])->bounds;
    EXPECT_TRUE(b.origin.y >= a.origin.y + a.size.height - 1 || b.origin.x >= a.origin.x + a.size.width - 1)
        << walk[i - 1] << " then " << walk[i];
  }
  EXPECT_TRUE(w.focus_visible());
  // The walk ended back on the first button; Shift+Tab goes round to the last.
  key("tab", true);
  EXPECT_EQ(w.focused_element(), walk.back());

  while (w.focused_element() != toolbar_id("photo")) key("tab");
  const Observed before = observe(*root_, 0);
  key("space");
  std::vector<net::Control> sent = root_->sent();
  expect_dispatched("photo", before, observe(*root_, sent.size()), sent);
}

struct HideCase {
  const char* name;
  bool expanded;
  bool hidden;
  bool animates;
};

// Each case is tried both by click and by Space on the focused button, and every case ends with
// the panel closed, the island unpinned, no leave time and stay_collapsed set; only the expanded,
// visible case also collapses and restarts the animation.
TEST_F(IslandInput, HideNeverReachesTheDispatcherAndCollapsesOnlyAnExpandedIsland) {
  const HideCase cases[] = {{"expanded", true, false, true},
                            {"collapsing", false, false, false},
                            {"hidden while expanded", true, true, false}};
  const Target& hide = targets()[2];
  ASSERT_STREQ(hide.id, "hide");
  for (const HideCase& c : cases) {
    for (bool by_key : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_key ? " by key" : " by click"));
      std::optional<ui::Point> at = prepare(hide);
      ASSERT_TRUE(at);
      point_at(*at);
      // Moving the clock 500 ms past the stamps set below lets the test tell a restarted animation
      // (now) from one left alone (earlier).
      const base::TimePoint earlier = root_->clock().now();
      root_->clock().advance(milliseconds(500));
      root_->update([&](shell::Tovra& t) {
        t.settings_open = true;
        t.island.expanded = c.expanded;
        t.island.hidden = c.hidden;
        t.island.pinned = true;
        t.island.stay_collapsed = false;
        t.island.leave_at = earlier;
        t.island.from_size = {72, 32};
        t.island.animation_start = earlier;
      });
      ASSERT_TRUE(root_->window().draw());
      const Observed before = observe(*root_, 0);
      if (by_key) {
        focus(hide.global_id);
        key("space");
      } else {
        click(*at);
      }
      std::vector<net::Control> sent = root_->sent();
      EXPECT_TRUE(sent.empty());
      Observed expected = before;
      expected.settings_open = false;
      expected.pinned = false;
      expected.leave_at = false;
      expected.stay_collapsed = true;
      // Collapsing animates from the current size: from_size becomes 424 x 350 and the animation
      // starts now, while the other cases keep 72 x 32 and the earlier start.
      if (c.animates) expected.expanded = false;
      EXPECT_EQ(observe(*root_, sent.size()), expected);
      root_->read([&](const shell::Tovra& t) {
        if (c.animates) {
          EXPECT_EQ(t.island.from_size, (island::SizeF{424, 350}));
          EXPECT_EQ(t.island.animation_start, root_->clock().now());
        } else {
          EXPECT_EQ(t.island.from_size, (island::SizeF{72, 32}));
          EXPECT_EQ(t.island.animation_start, earlier);
        }
        EXPECT_EQ(t.island.current_size, (island::SizeF{424, 350}));
        EXPECT_EQ(t.island.hidden, c.hidden);
        return 0;
      });
    }
  }
}

// Runs the UI loop, does `act` in it, and answers whether the application quit by itself
// (rather than through the fallback after 5 s).
bool quits(const std::function<void()>& act) {
  // A 5 s task quits the loop if nothing else does; act runs inside the loop, so a quit from act
  // ends run first and fell_back stays false.
  bool fell_back = false;
  ui::Task fallback = app().spawn_repeating(std::chrono::seconds(5), [&](ui::App& a) {
    fell_back = true;
    a.quit();
    return false;
  });
  app().run([&](ui::App&) { act(); });
  return !fell_back;
}

TEST_F(IslandInput, DismissStopsTheWorkerAndQuitsByClickAndByKey) {
  const Target& dismiss = targets()[3];
  ASSERT_STREQ(dismiss.id, "dismiss");
  for (bool by_key : {false, true}) {
    SCOPED_TRACE(by_key ? "key" : "click");
    std::optional<ui::Point> at = prepare(dismiss);
    ASSERT_TRUE(at);
    // Focus is given before the loop starts, since only the key itself is sent from inside it.
    if (by_key) focus(dismiss.global_id);
    EXPECT_TRUE(quits([&] {
      if (by_key) {
        key("enter");
      } else {
        click(*at);
      }
    }));
    // Dismiss sets the worker's stop flag and sends the phone nothing.
    EXPECT_TRUE(root_->shares().stop->load());
    EXPECT_TRUE(root_->sent().empty());
  }
}

struct HoverCase {
  const char* name;
  bool expanded, stay_collapsed, hidden;
  // After entering, then after leaving.
  bool entered_expanded, entered_hovered, left_stay_collapsed, left_leave_at;
};

// Point (36, 16) is the centre of the 72 x 32 pill. A resting island expands on entry with its
// animation starting at the entry time from 72 x 32, and a leave stamps leave_at at now; a
// stay-collapsed island is hovered but not expanded, and leaving clears stay_collapsed without
// stamping; a hidden island ignores both.
TEST(IslandHover, EnterAndLeaveFollowTheIslandsFlags) {
  const HoverCase cases[] = {
      {"resting", false, false, false, true, true, false, true},
      {"expanded", true, false, false, true, true, false, true},
      {"stay collapsed", false, true, false, false, true, false, false},
      {"hidden", false, false, true, false, false, false, false},
  };
  for (const HoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    RootState root(app(), {72, 32});
    root.update([&](shell::Tovra& t) {
      t.island.expanded = c.expanded;
      t.island.pinned = false;
      t.island.stay_collapsed = c.stay_collapsed;
      t.island.hidden = c.hidden;
      t.island.expansion = 0;
    });
    ui::Window& w = root.open_window(1);
    ASSERT_TRUE(w.draw());
    // Each step moves the clock 40 ms, so the entry time and the leave time can be told apart.
    root.clock().advance(milliseconds(40));
    const base::TimePoint entered_at = root.clock().now();
    ui::MouseMoveEvent move;
    move.position = {36, 16};
    w.dispatch_mouse_move(move);
    EXPECT_TRUE(w.needs_redraw());
    root.read([&](const shell::Tovra& t) {
      EXPECT_EQ(t.island.hovered, c.entered_hovered);
      EXPECT_EQ(t.island.expanded, c.entered_expanded);
      EXPECT_FALSE(t.island.leave_at.has_value());
      if (c.entered_expanded && !c.expanded) {
        EXPECT_EQ(t.island.animation_start, entered_at);
        EXPECT_EQ(t.island.from_size, (island::SizeF{72, 32}));
      }
      return 0;
    });
    ASSERT_TRUE(w.draw());
    root.clock().advance(milliseconds(40));
    w.dispatch_mouse_exited();
    EXPECT_TRUE(w.needs_redraw());
    root.read([&](const shell::Tovra& t) {
      EXPECT_FALSE(t.island.hovered);
      EXPECT_EQ(t.island.stay_collapsed, c.left_stay_collapsed);
      EXPECT_EQ(t.island.leave_at.has_value(), c.left_leave_at);
      if (c.left_leave_at) {
        EXPECT_EQ(*t.island.leave_at, root.clock().now());
      }
      return 0;
    });
  }
}

struct EscapeCase {
  const char* name;
  const char* key;
  ui::DispatchPhase phase;
  bool settings_open, expanded, hidden;
  bool acts;
  bool starts_expanding;
};

// on_escape is called directly with the phase under test; begin_dispatch makes propagation_stopped
// report only this call. Only Escape in the bubble phase with the panel open acts: it closes the
// panel and pins the island, and a collapsed island that is not hidden also starts expanding, from
// 424 x 350 at the current time.
TEST(IslandEscape, ClosesAnOpenPanelInTheBubblePhaseOnly) {
  using ui::DispatchPhase;
  const EscapeCase cases[] = {
      {"open, expanded", "escape", DispatchPhase::Bubble, true, true, false, true, false},
      {"open, collapsed", "escape", DispatchPhase::Bubble, true, false, false, true, true},
      {"open, hidden", "escape", DispatchPhase::Bubble, true, false, true, true, false},
      {"closed", "escape", DispatchPhase::Bubble, false, true, false, false, false},
      {"capture phase", "escape", DispatchPhase::Capture, true, true, false, false, false},
      {"another key", "enter", DispatchPhase::Bubble, true, true, false, false, false},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RootState root(app());
    ui::Window& w = root.open_window(1);
    root.update([&](shell::Tovra& t) {
      t.settings_open = c.settings_open;
      t.island.expanded = c.expanded;
      t.island.hidden = c.hidden;
      t.island.pinned = false;
      t.island.from_size = {72, 32};
    });
    root.clock().advance(milliseconds(70));
    ui::KeyDownEvent event;
    event.keystroke.key = c.key;
    app().begin_dispatch();
    root.entity().update(app(),
                         [&](shell::Tovra& t, ui::Context<shell::Tovra>& cx) { on_escape(t, event, c.phase, w, cx); });
    EXPECT_EQ(app().propagation_stopped(), c.acts);
    root.read([&](const shell::Tovra& t) {
      EXPECT_EQ(t.settings_open, c.settings_open && !c.acts);
      EXPECT_EQ(t.island.pinned, c.acts);
      EXPECT_EQ(t.island.expanded, c.expanded || c.starts_expanding);
      if (c.starts_expanding) {
        EXPECT_EQ(t.island.animation_start, root.clock().now());
        EXPECT_EQ(t.island.from_size, (island::SizeF{424, 350}));
      } else {
        EXPECT_EQ(t.island.from_size, (island::SizeF{72, 32}));
      }
      return 0;
    });
  }
}

TEST(IslandEscape, ThroughTheWindowOnlyWhileThePanelIsOpen) {
  RootState root(app());
  ui::Window& w = root.open_window(1);
  ASSERT_TRUE(w.draw());
  ui::KeyDownEvent escape;
  escape.keystroke.key = "escape";
  // Closed panel: the event travels on and nothing is redrawn.
  w.dispatch_key_down(escape);
  // With the panel closed, Escape must neither stop the event nor ask for a frame.
  EXPECT_FALSE(app().propagation_stopped());
  EXPECT_FALSE(w.needs_redraw());
  root.update([](shell::Tovra& t) { t.settings_open = true; });
  ASSERT_TRUE(w.draw());
  w.dispatch_key_down(escape);
  EXPECT_TRUE(app().propagation_stopped());
  EXPECT_TRUE(w.needs_redraw());
  EXPECT_FALSE(root.read([](const shell::Tovra& t) { return t.settings_open; }));
}

// Request_close runs the observer, which sets the worker's stop flag and quits on its own; once
// the loop is idle the window is gone from the app.
TEST(WindowObserver, StopsTheWorkerAndQuitsWhileTheViewExists) {
  RootState root(app());
  ui::Window& w = root.open_window(1);
  w.on_should_close(window_observer(w.handle(), root.entity().downgrade()));
  const ui::WindowHandle handle = w.handle();
  EXPECT_TRUE(quits([&] { w.request_close(); }));
  EXPECT_TRUE(root.shares().stop->load());
  app().run_until_idle();
  EXPECT_EQ(app().window(handle), nullptr);
}

// When the view is already gone, the observer lets the window close and stops nothing; the same
// holds for a handle with no window, so the other root state's stop flag stays clear.
TEST(WindowObserver, OnlyLetsTheWindowCloseOnceTheViewIsGone) {
  std::optional<RootState> root(std::in_place, app());
  ui::WeakEntity<shell::Tovra> weak = root->entity().downgrade();
  root.reset();
  ASSERT_FALSE(weak.upgrade());
  testing::RootState other(app(), {72, 32});
  ui::Window& w = other.open_window(1);
  const ui::WindowHandle handle = w.handle();
  auto observer = window_observer(handle, weak);
  EXPECT_TRUE(observer(w, app()));
  // And a window that is already gone.
  auto orphan = window_observer(ui::WindowHandle{handle.id + 1000}, other.entity().downgrade());
  EXPECT_TRUE(orphan(w, app()));
  EXPECT_FALSE(other.shares().stop->load());
}

}  // namespace
}  // namespace view

namespace view {
namespace {

// Reads the frame values as a render does (which also keeps the mood in the root state).
FrameValues frame(RootState& root) {
  // Runs frame_values inside an entity update with a context, as a render does, so changes such as
  // the mood are stored back in the root state.
  FrameValues f;
  root.entity().update(app(), [&](shell::Tovra& t, ui::Context<shell::Tovra>&) { f = frame_values(t, root.window()); });
  return f;
}

// panel_width and panel_height are the expected panel, and progress the expected settings progress
// once the panel is open.
struct WorkAreaCase {
  const char* name;
  std::optional<win32::RECT> work;  // none: GetMonitorInfoW fails
  float scale;
  float panel_width, panel_height;
  ui::Size island;  // the open island as the shell sizes it
  float progress;
};

TEST(IslandFrame, PanelGeometryFromTheMonitorOfTheWindow) {
  // In every case the island is 54 px taller than the panel and as wide as it; a failed monitor
  // lookup gives the same 760 x 466 panel as a 1366 x 768 work area at 1.25.
  const WorkAreaCase cases[] = {
      {"no monitor information", std::nullopt, 1, 760, 466, {760, 520}, 1},
      {"1366x768 at 1.25", win32::RECT{0, 0, 1366, 768}, 1.25f, 760, 466, {760, 520}, 1},
      {"1024x600 at 2", win32::RECT{0, 0, 1024, 600}, 2, 496, 230, {496, 284}, 1},
      // The island cannot widen past its base width here: the panel shows whole all the same, as
      // tall as the work area leaves.
      {"600x400 at 2", win32::RECT{0, 0, 600, 400}, 2, 320, 130, {320, 184}, 1},
      {"a taskbar on the left", win32::RECT{48, 0, 1280, 720}, 1, 760, 466, {760, 520}, 1},
  };
  for (const WorkAreaCase& c : cases) {
    SCOPED_TRACE(c.name);
    win32::testing::ScriptedWindowSystem windows;
    if (c.work) {
      windows.monitors[0].work = *c.work;
      windows.monitors[0].monitor = *c.work;
    } else {
      windows.monitor_info_fails = true;
    }
    RootState root(app(), c.island);
    root.update([](shell::Tovra& t) { t.settings_open = true; });
    root.open_window(c.scale);
    const FrameValues f = frame(root);
    EXPECT_NEAR(f.panel.panel_width, c.panel_width, 1e-3);
    EXPECT_NEAR(f.panel.panel_height, c.panel_height, 1e-3);
    EXPECT_FLOAT_EQ(f.settings_progress, c.progress);
    // At full progress the layers hold the settings panel and no body.
    const Layers layers = island_layers(f.width, f.height, f.expansion, f.settings_progress);
    EXPECT_TRUE(layers.settings.has_value());
    EXPECT_FALSE(layers.body.has_value());
  }
}

TEST(IslandFrame, TheMoodFollowsTheSourceOnTheManualClock) {
  RootState root(app());
  root.open_window(1);
  auto mood = [&] {
    frame(root);
    return root.read([](const shell::Tovra& t) { return t.mood; });
  };
  // The moods stepped through here are 0 with no phone, 1 just after a phone shows, 2 from 2400 ms
  // on (2399 ms is still 1), 3 live, 4 paused and 7 for a status text while not live.
  EXPECT_EQ(mood(), 0);
  root.update([](shell::Tovra& t) {
    t.pairing_card = false;
    t.status.source_label = "iPhone";
  });
  const base::TimePoint appeared = root.clock().now();
  EXPECT_EQ(mood(), 1);
  root.clock().advance(milliseconds(2399));
  EXPECT_EQ(mood(), 1);
  root.clock().advance(milliseconds(1));
  EXPECT_EQ(mood(), 2);
  root.read([&](const shell::Tovra& t) {
    EXPECT_EQ(t.previous_mood, 1);
    // The change is stamped exactly 2400 ms after the phone was first seen, not at the later
    // frame.
    EXPECT_EQ(t.mood_changed_at, appeared + milliseconds(2400));
    EXPECT_EQ(t.phone_seen_at, appeared);
    return 0;
  });
  root.update([](shell::Tovra& t) { t.status.live = true; });
  EXPECT_EQ(mood(), 3);
  root.shares().paused->store(true);
  EXPECT_EQ(mood(), 4);
  // A status text while not live wins, even while recording.
  root.update([](shell::Tovra& t) {
    t.status.live = false;
    t.status.status_text = "connection interrupted. reconnecting…";
  });
  root.shares().capture->recording = true;
  EXPECT_EQ(mood(), 7);
  // The phone goes: the sighting is forgotten.
  root.update([](shell::Tovra& t) { t.status = {}; });
  root.shares().capture->recording = false;
  root.shares().paused->store(false);
  EXPECT_EQ(mood(), 0);
  EXPECT_FALSE(root.read([](const shell::Tovra& t) { return t.phone_seen_at.has_value(); }));
}

// A status line or notice cut with "…" shows its whole text in the hint where the pointer
// rests on it; one that fits shows none.
TEST(IslandHint, ACutStatusOrNoticeShowsItsWholeTextWhereThePointerRests) {
  constexpr const char* kSetup = "one quick setup left. install the camera component, then reconnect your iphone";
  constexpr const char* kLongError =
      "recording stopped: the disk is full, free some space in Videos and start again (0x80070070)";
  struct Case {
    const char* name;
    ui::Size size;
    const char* id;  // the text's element
    std::string text;
    bool cut;
    std::function<void(shell::Tovra&, capture::CaptureShares&)> set;
  };
  auto status = [](const char* text) {
    return [text](shell::Tovra& t, capture::CaptureShares&) { t.status.status_text = text; };
  };
  auto notice = [](bool overlay, const char* text) {
    return [overlay, text](shell::Tovra& t, capture::CaptureShares& s) {
      t.pairing_card = false;
      t.status.source_label = "iPhone";
      t.status.live = true;
      t.settings_model.borrow()->preferences.overlay = overlay;
      capture::set_notice(*s.capture, text);
    };
  };
  // The cut cases use texts too long for their line at both scales; "camera busy" fits.
  const Case cases[] = {
      {"QR card status", {452, 250}, "status-text", kSetup, true, status(kSetup)},
      {"QR card status that fits", {452, 250}, "status-text", "camera busy", false, status("camera busy")},
      {"preview notice", {424, 350}, "notice", kLongError, true, notice(false, kLongError)},
      {"toolbar notice", {424, 132}, "notice", kLongError, true, notice(true, kLongError)},
  };
  for (float scale : {1.0f, 2.0f}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} at scale {}", c.name, scale));
      RootState root(app(), c.size);
      root.update([&](shell::Tovra& t) { c.set(t, root.shares()); });
      // The hint's wait follows the app's clock, so the root's manual clock is installed here and
      // removed once the frame after the wait is inspected.
      app().set_clock(&root.clock());
      ui::Window& w = root.open_window(scale);
      ASSERT_TRUE(w.draw());
      const std::vector<ui::Window::InspectedBox> before = w.inspect();
      const int box = ui::testing::find_box(before, c.id);
      ASSERT_GE(box, 0);
      const std::vector<int> inner = ui::testing::children_of(before, box);
      // The text's element holds exactly one text box, whose truncated flag says whether the line
      // was cut.
      ASSERT_EQ(inner.size(), 1u);
      EXPECT_EQ(before[inner[0]].truncated, c.cut);

      ui::MouseMoveEvent move;
      move.position = before[box].bounds.center();
      w.dispatch_mouse_move(move);
      ASSERT_TRUE(w.draw());
      // The pointer rests for 600 ms on the manual clock before the second draw, long enough for
      // the hint to show.
      root.clock().advance(milliseconds(600));
      ASSERT_TRUE(w.draw());
      const std::vector<ui::Window::InspectedBox> after = w.inspect();
      app().set_clock(nullptr);
      // The hint's text: the whole text, on lines that fit the hint and the window.
      std::vector<ui::Window::InspectedBox> hint;
      // A box counts as the hint only when it shows the whole text uncut. A line that fits is
      // itself such a box, so it must be the only one; a cut line is truncated and does not count,
      // so exactly one box must be the hint.
      for (const ui::Window::InspectedBox& b : after) {
        if (b.text && b.label == c.text && !b.truncated) hint.push_back(b);
      }
      if (!c.cut) {
        EXPECT_EQ(hint.size(), 1u) << "a text that fits needs no hint";
        continue;
      }
      ASSERT_EQ(hint.size(), 1u) << "no hint with the whole text";
      const ui::Bounds& b = hint[0].bounds;
      // The text must fit its box to within half a pixel, and the box must lie inside the window.
      EXPECT_LE(hint[0].content_width, b.size.width + 0.5f);
      EXPECT_LE(hint[0].content_height, b.size.height + 0.5f);
      EXPECT_GE(b.left(), 0);
      EXPECT_GE(b.top(), 0);
      EXPECT_LE(b.right(), c.size.width);
      EXPECT_LE(b.bottom(), c.size.height);
    }
  }
}

TEST(IslandFrame, ANoticeShowsForSixSeconds) {
  RootState root(app());
  root.open_window(1);
  capture::set_notice(*root.shares().capture, "photo saved · Pictures / Tovra");
  EXPECT_EQ(frame(root).notice_text, "photo saved · Pictures / Tovra");
  // A notice lasts exactly 6 s: at 5900 ms it still shows, and at 6000 ms it has gone.
  root.clock().advance(milliseconds(5900));
  EXPECT_EQ(frame(root).notice_text, "photo saved · Pictures / Tovra");
  root.clock().advance(milliseconds(100));
  EXPECT_EQ(frame(root).notice_text, std::nullopt);
  // A notice stamped ahead of the clock counts as fresh.
  root.shares().capture->notice.set(capture::Notice{root.clock().now() + std::chrono::seconds(30), "ahead"});
  EXPECT_EQ(frame(root).notice_text, "ahead");
}

// A live picture hides the card with the status: a camera that other applications cannot
// open says why where notices go, until it is registered; a fresh notice comes first.
TEST(IslandFrame, ACameraOtherApplicationsCannotOpenIsSaidWhileThePictureShows) {
  constexpr const char* kInstall =
      "one quick setup left. install the camera component. run: /b/camera-host --install-class /b/tovra_source.so";
  RootState root(app());
  root.open_window(1);
  root.update([&](shell::Tovra& t) {
    t.status.status_text = kInstall;
    t.status.camera = false;
  });
  // Without a live picture the card already carries the status text, so no notice repeats it.
  EXPECT_EQ(frame(root).notice_text, std::nullopt) << "the card says it";
  root.update([](shell::Tovra& t) {
    t.status.source_label = "iPhone";
    t.status.live = true;
  });
  EXPECT_EQ(frame(root).notice_text, kInstall);
  capture::set_notice(*root.shares().capture, "photo saved · Pictures / Tovra");
  EXPECT_EQ(frame(root).notice_text, "photo saved · Pictures / Tovra");
  // Once the fresh notice's 6 s are over, the status text shows again in its place until the
  // camera is registered and the text is cleared.
  root.clock().advance(std::chrono::seconds(6));
  EXPECT_EQ(frame(root).notice_text, kInstall);
  root.update([](shell::Tovra& t) {
    t.status.camera = true;
    t.status.status_text.reset();
  });
  EXPECT_EQ(frame(root).notice_text, std::nullopt);
}

TEST(IslandFrame, PictureAndStartingFlags) {
  RootState root(app());
  root.open_window(1);
  root.update([](shell::Tovra& t) { t.status.source_label = "iPhone"; });
  FrameValues f = frame(root);
  EXPECT_FALSE(f.has_picture);
  EXPECT_TRUE(f.starting);  // a source neither live nor paused
  // Pausing clears starting even though the source is not live, because a paused source counts as
  // a picture.
  root.shares().paused->store(true);
  f = frame(root);
  EXPECT_TRUE(f.has_picture);  // a paused source still counts as a picture
  EXPECT_FALSE(f.starting);
  root.shares().paused->store(false);
  root.update([](shell::Tovra& t) { t.status.live = true; });
  root.shares().capture->recording = true;
  f = frame(root);
  EXPECT_TRUE(f.starting);  // the clip has not started
  EXPECT_FALSE(f.clip_started);
  root.shares().capture->recording_started.set(root.clock().now());
  f = frame(root);
  EXPECT_FALSE(f.starting);
  EXPECT_TRUE(f.clip_started);
  // The light palette needs the switch and a light appearance.
  EXPECT_FALSE(f.light_palette);
  root.update([](shell::Tovra& t) { t.system_theme = true; });
  EXPECT_FALSE(frame(root).light_palette);
  // Reopening with the light appearance (the second argument) gives the light palette only because
  // system_theme is also on.
  root.open_window(1, true);
  EXPECT_TRUE(frame(root).light_palette);
}

}  // namespace
}  // namespace view
