// One tick pass at a time on a root state built without start-up, with a manual clock, a
// scripted window system standing behind the main window and the tray's queues fed by hand.
#include <cmath>

#include <gtest/gtest.h>

#include "app/src/main/command_line.h"
#include "app/src/main/handoff.h"
#include "app/src/main/test_root.h"
#include "app/src/main/tick.h"
#include "app/src/view/main_view.h"
#include "platform/tray/tray.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "platform/win32/window.h"
#include "ui/testing/test_app.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

// A menu item that only stores its id and text, so a pass can relabel it and a test can post menu
// events by id.
class FakeItem final : public tray::MenuItem {
 public:
  FakeItem(std::string id, std::string text) : id_(std::move(id)), text_(std::move(text)) {}
  const std::string& id() const override { return id_; }
  std::string text() const override { return text_; }
  void set_text(std::string_view text) override { text_ = text; }

 private:
  std::string id_;
  std::string text_;
};

// A 72 x 32 test window with an empty view is registered in the scripted window system as the main
// window. The root state's tray items are faked with ids 1 to 5 (show, hide, pause, settings,
// quit), and the state is moved into an entity. ws_ is declared first, so it is built before the
// window and released after it.
class TickTest : public ::testing::Test {
 protected:
  TickTest()
      : test_window_(ui::testing::open_test_window({72, 32}, 1,
                                                   [](ui::Window&, ui::Context<ui::testing::FunctionView>&) {
                                                     return ui::into_element(ui::div());
                                                   })),
        root_(ui::testing::app()) {
    hwnd_ = win32::hwnd_from_native(test_window_.window().native_handle());
    // The rectangle is the pill at x 924 to 996 and y 8 to 40; the cursor points 930,20 and 960,20
    // used below land inside it.
    ws_.add_window({.class_name = "tovra", .title = "Tovra", .rect = {924, 8, 996, 40}}, hwnd_);
    ws_.cursor = win32::POINT{0, 500};  // away from the island
    Tovra& t = *root_.root;
    // The items are set before the root state is moved into the entity, so they go along with it.
    t.show_item = std::make_shared<FakeItem>("1", "Show Tovra");
    t.hide_item = std::make_shared<FakeItem>("2", "Hide Tovra");
    t.pause_item = std::make_shared<FakeItem>("3", "Pause camera");
    t.settings_item = std::make_shared<FakeItem>("4", "Settings");
    t.quit_item = std::make_shared<FakeItem>("5", "Quit Tovra");
    // Leftovers of another test in the process-wide queues.
    while (tray::try_menu_event()) {
    }
    while (tray::try_icon_event()) {
    }
    // The entity takes the state out of root_.root; from here on every read and change goes
    // through t().
    entity_.emplace(ui::testing::app().new_entity<Tovra>(
        [&](ui::Context<Tovra>&) { return std::move(*root_.root); }));
  }
  // Closing the window also ends any tick loop a test spawned, as the first loop test checks.
  ~TickTest() override { test_window_.close(); }

  void tick() {
    // One pass with the entity leased for writing, as the loop itself runs it.
    entity_->update(ui::testing::app(), [&](Tovra& t, ui::Context<Tovra>& cx) { t.tick(test_window_.window(), cx); });
  }
  // read gives a const reference; tests change the state between passes, while no update holds the
  // entity.
  Tovra& t() { return const_cast<Tovra&>(entity_->read(ui::testing::app())); }
  island::IslandState& isl() { return t().island; }
  win32::testing::ScriptedWindow& win() { return ws_.window(hwnd_); }
  // Any value above 0 counts as a request; 0 and -1 do not, and a pass removes the property once
  // it has consumed it.
  void request(std::string_view property) { win().props[std::string(property)] = 1; }
  base::ManualClock& clock() { return root_.clock; }
  // The pass copies the worker's status into t().status, so a change set here shows on the next
  // tick.
  void set_status(const capture::PipelineStatus& s) { t().capture->status->set(s); }

  win32::testing::ScriptedWindowSystem ws_;
  ui::testing::TestWindow test_window_;
  testing::TestRoot root_;
  std::optional<ui::Entity<Tovra>> entity_;
  win32::HWND hwnd_ = nullptr;
};

TEST_F(TickTest, TheLoopRunsAPeriodAfterItsSpawnAndEndsWithTheWindow) {
  ui::App& app = ui::testing::app();
  auto passes = std::make_shared<int>(0);
  spawn_tick_loop(app, test_window_.handle, entity_->downgrade(), [passes](TickPhase phase) {
    if (phase == TickPhase::Before) ++*passes;
  });
  // With no time passed yet, the spawned loop has not run a single pass.
  app.run_until_idle();
  EXPECT_EQ(*passes, 0) << "the first pass waits one period";
  ASSERT_TRUE(app.run_until([&] { return *passes >= 3; }, 30s));
  test_window_.close();
  app.run_until_idle();
  const int at_close = *passes;
  // Runs 100 ms with a condition that never holds, only to give a stray pass time to show.
  app.run_until([] { return false; }, 100ms);
  EXPECT_EQ(*passes, at_close) << "no pass once the window is gone";
}

// Minimised with nothing going on, a pass asks the loop for the idle wait; a phone, the tray's
// hide or a window back in sight bring the tick period back.
TEST_F(TickTest, MinimisedWithNothingGoingOnAsksForTheIdleWait) {
  // An iconic window is out of sight, which with nothing else going on gives the idle wait.
  win().iconic = true;
  tick();
  EXPECT_EQ(t().next_tick_wait, kIdleTickPeriod);
  capture::PipelineStatus s;
  // A source label alone counts as a phone for the wait.
  s.source_label = "Test phone";
  set_status(s);
  tick();
  EXPECT_EQ(t().next_tick_wait, kTickPeriod) << "a phone";
  set_status({});
  tick();
  EXPECT_EQ(t().next_tick_wait, kIdleTickPeriod) << "the phone gone";
  win().iconic = false;
  tick();
  EXPECT_EQ(t().next_tick_wait, kTickPeriod) << "restored";
  // Id "4" is the Settings item.
  tray::post_menu_event({"4"});
  tick();
  EXPECT_EQ(t().next_tick_wait, kTickPeriod) << "the settings panel asked for";
}

// Only a wake brings the next pass of an idle loop: the window coming into sight or taking
// input, or an event of the tray. In sight again, the loop runs every period.
TEST_F(TickTest, IdleLoopSleepsUntilTheWindowOrTheTrayWakesIt) {
  ui::App& app = ui::testing::app();
  // With a 24-hour idle wait, any later pass inside the 200 ms windows can only come from a wake.
  t().idle_tick_period = 24h;
  win().iconic = true;
  auto passes = std::make_shared<int>(0);
  spawn_tick_loop(app, test_window_.handle, entity_->downgrade(), [passes](TickPhase phase) {
    if (phase == TickPhase::After) ++*passes;
  });
  ASSERT_TRUE(app.run_until([&] { return *passes >= 1; }, 30s));
  app.run_until([] { return false; }, 200ms);
  EXPECT_EQ(*passes, 1) << "asleep";

  // Input while still minimised wakes one pass, which asks for the idle wait again.
  test_window_.window().note_activity();
  ASSERT_TRUE(app.run_until([&] { return *passes >= 2; }, 30s));
  // A tray icon event wakes the loop the same way.
  tray::post_icon_event({tray::IconEvent::Kind::Enter, tray::MouseButton::Left});
  ASSERT_TRUE(app.run_until([&] { return *passes >= 3; }, 30s));
  app.run_until([] { return false; }, 200ms);
  EXPECT_EQ(*passes, 3) << "asleep again";

  win().iconic = false;
  // Restored and woken, the pass asks for the tick period, so passes keep coming without further
  // wakes.
  test_window_.window().note_activity();
  EXPECT_TRUE(app.run_until([&] { return *passes >= 10; }, 30s)) << "every period in sight";
}

TEST_F(TickTest, BothRequestsInOnePassRevealThenRest) {
  // The reveal is handled before the rest, so the island ends resting and unpinned.
  request(kRestingProperty);
  request(kRevealProperty);
  tick();
  EXPECT_FALSE(isl().expanded);
  EXPECT_FALSE(isl().pinned);
  EXPECT_TRUE(win().props.empty()) << "both requests are consumed";
}

TEST_F(TickTest, RequestValuesZeroAndMinusOneAreNoRequest) {
  win().props[std::string(kRevealProperty)] = 0;
  tick();
  EXPECT_FALSE(isl().expanded);
  win().props[std::string(kRevealProperty)] = -1;
  tick();
  EXPECT_FALSE(isl().expanded);
  // A value such as 7 is a request; a reveal both expands and pins.
  win().props[std::string(kRevealProperty)] = 7;
  tick();
  EXPECT_TRUE(isl().expanded);
  EXPECT_TRUE(isl().pinned);
}

TEST_F(TickTest, RevealWhileMinimisedIsNotUndoneByTheRestore) {
  win().iconic = true;
  // The first pass records the iconic window as minimised.
  tick();
  ASSERT_TRUE(isl().minimized);
  // A second instance with --expanded: it asks for a reveal and restores the window.
  request(kRevealProperty);
  tick();
  EXPECT_TRUE(isl().expanded);
  EXPECT_TRUE(isl().pinned);
  EXPECT_FALSE(win().iconic);
  tick();
  EXPECT_TRUE(isl().expanded) << "the pass after the restore kept the reveal";
  EXPECT_TRUE(isl().pinned);
}

TEST_F(TickTest, RestingRequestWhileMinimisedIsDroppedButTheRestoreRests) {
  isl().expanded = true;
  isl().pinned = true;
  win().iconic = true;
  // The request is consumed while minimised, but only the minimised flag changes; the restore on
  // the later pass brings the rest.
  request(kRestingProperty);
  tick();
  EXPECT_TRUE(isl().minimized);
  EXPECT_TRUE(win().props.empty());
  EXPECT_TRUE(isl().pinned) << "nothing but the flag changes while minimised";
  win().iconic = false;
  tick();
  EXPECT_FALSE(isl().minimized);
  EXPECT_FALSE(isl().expanded);
  EXPECT_FALSE(isl().pinned);
}

// A second start asks a minimised island to rest: the first instance restores its window
// itself rather than leave it to the second one's restore from outside.
TEST_F(TickTest, RestingRequestAfterTheMinimiseRestoresTheWindow) {
  isl().expanded = true;
  isl().pinned = true;
  win().iconic = true;
  // A request posted before the pass that first sees the window minimised is dropped like the one
  // above.
  request(kRestingProperty);  // the minimise's own
  tick();
  ASSERT_TRUE(win().iconic);
  tick();
  ASSERT_TRUE(win().iconic);
  // A request after that pass makes the first instance restore its window.
  request(kRestingProperty);
  tick();
  EXPECT_FALSE(win().iconic);
  // Exactly one show command: the pass restored the window and issued nothing else.
  EXPECT_EQ(win().show_commands, (std::vector<int>{win32::SW_RESTORE}));
  EXPECT_FALSE(isl().expanded);
  EXPECT_FALSE(isl().pinned);
  EXPECT_TRUE(win().props.empty());
  tick();
  EXPECT_FALSE(win().iconic);
  EXPECT_FALSE(isl().expanded);
}

// 220 ms away keeps the island open and 221 ms closes it, so the delay must be strictly exceeded.
TEST_F(TickTest, CollapsesOnlyAfterMoreThan220msAway) {
  struct Case {
    base::Duration away;
    bool expanded;
  };
  for (const Case c : {Case{220ms, true}, Case{221ms, false}}) {
    // Both are cleared each round, so hovering can open the island and leaving can close it.
    isl().stay_collapsed = false;
    isl().pinned = false;
    ws_.cursor = win32::POINT{930, 20};
    tick();
    ASSERT_TRUE(isl().hovered);
    ASSERT_TRUE(isl().expanded);
    ws_.cursor = win32::POINT{0, 500};
    tick();
    // Leaving starts the delay at leave_at.
    ASSERT_TRUE(isl().leave_at);
    clock().advance(c.away);
    tick();
    EXPECT_EQ(isl().expanded, c.expanded) << "after " << c.away.count() << " ns away";
    // Back inside within the delay keeps it; reset for the next case.
    isl().set_expanded(false);
    isl().leave_at.reset();
    tick();
  }
}

TEST_F(TickTest, ReturningWithinTheDelayKeepsItExpanded) {
  isl().stay_collapsed = false;
  ws_.cursor = win32::POINT{930, 20};
  tick();
  ws_.cursor = win32::POINT{0, 500};
  tick();
  clock().advance(200ms);
  ws_.cursor = win32::POINT{930, 20};
  // Coming back inside clears leave_at, so the later 500 ms does not count as time away.
  tick();
  clock().advance(500ms);
  tick();
  EXPECT_TRUE(isl().expanded);
  EXPECT_FALSE(isl().leave_at);
}

// "Minimize to island" clicked with the pointer left on the island: while the window shrinks
// under the still pointer the window manager reports a leave to the view; the island stays
// the pill until the pointer has really left and come back.
TEST_F(TickTest, HideKeepsThePillUnderAStillPointerUntilItLeaves) {
  ui::App& app = ui::testing::app();
  request(kRevealProperty);
  ws_.cursor = win32::POINT{960, 20};  // over the pill's middle, so over every size of the island
  tick();
  // 400 ms lets the reveal finish and the pass record the hover.
  clock().advance(400ms);
  tick();
  ASSERT_TRUE(isl().expanded);
  ASSERT_TRUE(isl().hovered);

  // The press and the reported leave come in one update, as they would when the window shrinks
  // under the pointer.
  entity_->update(app, [&](Tovra& t, ui::Context<Tovra>& cx) {
    view::press_button(t, "hide", app);
    t.hover(false, test_window_.window(), cx);
  });
  // Forty 16 ms passes, 640 ms in all, under the still pointer never reopen the island, and it
  // ends at pill size.
  for (int pass = 0; pass < 40; ++pass) {
    clock().advance(16ms);
    tick();
    ASSERT_FALSE(isl().expanded) << "opened again at pass " << pass;
  }
  EXPECT_EQ(isl().current_size, island::kPillSize);

  // A real leave followed by a return over the pill opens it again.
  ws_.cursor = win32::POINT{0, 500};
  tick();
  ws_.cursor = win32::POINT{960, 20};
  tick();
  EXPECT_TRUE(isl().expanded) << "a hover after leaving opens it";
}

TEST_F(TickTest, FailedCursorReadSkipsHoverButNotTheTimer) {
  isl().stay_collapsed = false;
  ws_.cursor = win32::POINT{930, 20};
  tick();
  ws_.cursor = win32::POINT{0, 500};
  tick();
  // With no cursor position the hover is not judged, yet the leave started earlier still runs out
  // after 300 ms, more than 220 ms.
  ws_.cursor = std::nullopt;
  clock().advance(300ms);
  tick();
  EXPECT_FALSE(isl().expanded);
}

TEST_F(TickTest, EasesTheRevealOver300ms) {
  // The pairing card is on at start, so the target is that row's 452 x 250.
  tick();  // settles the expanded size on the pairing card
  ASSERT_EQ(isl().expanded_size, (ui::Size{452, 250}));
  request(kRevealProperty);
  struct Step {
    base::Duration at;
    float width;
    float height;
  };
  // p(t) = 1 - (1 + 9t) e^(-9t) of t = elapsed / 0.3 s: 0, 0.3907, 1.
  const float p = 1 - (1 + 4.5f) * std::exp(-4.5f);
  // Width moves by 380 (452 - 72) and height by 218 (250 - 32), each scaled by the eased progress
  // at 150 ms.
  const Step steps[] = {{0ms, 72, 32}, {150ms, 72 + 380 * p, 32 + 218 * p}, {300ms, 452, 250}};
  const base::TimePoint start = clock().now();
  for (const Step& s : steps) {
    clock().set(start + s.at);
    tick();
    EXPECT_NEAR(isl().current_size.width, s.width, 0.5) << "at " << s.at.count();
    EXPECT_NEAR(isl().current_size.height, s.height, 0.5) << "at " << s.at.count();
  }
  EXPECT_FLOAT_EQ(isl().expansion, 1);
}

TEST_F(TickTest, WithAnimationsOffTheTargetComesAtOnce) {
  tick();
  isl().animations_on = false;
  request(kRevealProperty);
  // With animations off, the same pass that takes the request reaches the full target.
  tick();
  EXPECT_EQ(isl().current_size, (ui::Size{452, 250}));
}

TEST_F(TickTest, QualityFollowsOnlyAChangeOfFormat) {
  capture::PipelineStatus s;
  // 1920 x 1080 at 60 is row 1 of the quality table.
  s.stream_format = capture::StreamFormat{1920, 1080, 60};
  set_status(s);
  tick();
  EXPECT_EQ(t().quality_index, 1u);
  t().quality_index = 2;  // the dispatcher's choice
  tick();
  EXPECT_EQ(t().quality_index, 2u) << "an unchanged format leaves the choice";
  // A format outside the table, and no format at all, leave the dispatcher's choice as it is.
  s.stream_format = capture::StreamFormat{3840, 2160, 30};
  set_status(s);
  tick();
  EXPECT_EQ(t().quality_index, 2u);
  s.stream_format.reset();
  set_status(s);
  tick();
  EXPECT_EQ(t().quality_index, 2u);
  // A new format in the table sets the quality again.
  s.stream_format = capture::StreamFormat{1920, 1080, 30};
  set_status(s);
  tick();
  EXPECT_EQ(t().quality_index, 0u);
}

TEST_F(TickTest, PairingCardFollowsThePhonesEdges) {
  capture::PipelineStatus s;
  tick();
  // The card starts shown; only a phone appearing or leaving changes it.
  EXPECT_TRUE(t().pairing_card);
  s.source_label = "Test phone";
  set_status(s);
  tick();
  EXPECT_FALSE(t().pairing_card);
  t().pairing_card = true;  // the "pairing" action in between
  tick();
  EXPECT_TRUE(t().pairing_card) << "no edge, no change";
  t().pairing_card = false;
  s.source_label.reset();
  set_status(s);
  tick();
  EXPECT_TRUE(t().pairing_card);
}

TEST_F(TickTest, LiveSinceMarksTheStartOfTheLivePeriod) {
  capture::PipelineStatus s;
  s.live = true;
  set_status(s);
  tick();
  const auto since = t().live_since;
  // Set on the first live pass, kept while live, and cleared once the status says not live.
  ASSERT_TRUE(since);
  clock().advance(1s);
  tick();
  EXPECT_EQ(t().live_since, since);
  s.live = false;
  set_status(s);
  tick();
  EXPECT_FALSE(t().live_since);
}

// value is the exit-after text, at the time since start-up, stops whether that pass sets the
// worker's stop flag.
struct ExitCase {
  const char* value;
  base::Duration at;
  bool stops;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << '"' << c.value << "\" at " << c.at.count() << " ns"; }

class ExitAfterTick : public TickTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitAfterTick, StopsTheWorkerAndEndsThePass) {
  t().exit_after = parse_exit_after(GetParam().value);
  clock().set(t().started_at + GetParam().at);
  capture::PipelineStatus s;
  s.source_label = "Test phone";
  set_status(s);
  tick();
  EXPECT_EQ(t().capture->stop->load(), GetParam().stops);
  // The pass ended before the status copy when it stopped.
  EXPECT_EQ(t().status.source_label.has_value(), !GetParam().stops);
}

// Due at exactly 5 s stops, 4999 ms does not; "-5", "5s" and the 20-digit value do not stop in
// this table, even 100 years on.
INSTANTIATE_TEST_SUITE_P(Values, ExitAfterTick,
                         ::testing::Values(ExitCase{"0", 0ms, true}, ExitCase{"+5", 4999ms, false},
                                           ExitCase{"+5", 5000ms, true}, ExitCase{"-5", 24h, false},
                                           ExitCase{"5s", 24h, false},
                                           ExitCase{"18446744073709551615", 24h * 365 * 100, false},
                                           // A clock that reads before start-up counts as 0.
                                           ExitCase{"0", -1s, true}, ExitCase{"1", -1s, false}));

TEST_F(TickTest, FiveMenuEventsInOneDrain) {
  // Settings, show, hide, pause and quit are drained in one pass, in the order they were posted.
  for (const char* id : {"4", "1", "2", "3", "5"}) tray::post_menu_event({id});
  isl().expanded = true;
  tick();
  EXPECT_TRUE(t().settings_requested || t().settings_open);
  EXPECT_TRUE(isl().hidden) << "hide after show";
  EXPECT_FALSE(isl().expanded);
  // Hide, coming after show, wins and leaves the window minimised.
  EXPECT_EQ(win().show_commands.back(), win32::SW_MINIMIZE);
  EXPECT_TRUE(t().capture->paused->load());
  EXPECT_TRUE(t().capture->stop->load());
  EXPECT_FALSE(tray::try_menu_event()) << "every event was taken";
}

TEST_F(TickTest, HiddenIslandRestsOnceTheWindowShowsAgain) {
  tray::post_menu_event({"2"});
  tick();
  ASSERT_TRUE(isl().hidden);
  // While the window stays iconic, the island stays hidden.
  tick();
  EXPECT_TRUE(isl().hidden) << "still minimised";
  win().iconic = false;
  // The first pass that sees the window shown again clears the hide and rests the island.
  tick();
  EXPECT_FALSE(isl().hidden);
  EXPECT_FALSE(isl().expanded);
}

TEST_F(TickTest, AnyDoubleClickOnTheIconRests) {
  // Each button is checked: a single click changes nothing, and a double click rests and unpins
  // the island.
  for (tray::MouseButton button : {tray::MouseButton::Left, tray::MouseButton::Right, tray::MouseButton::Middle}) {
    isl().expanded = true;
    isl().pinned = true;
    tray::post_icon_event({tray::IconEvent::Kind::Click, button});
    tick();
    EXPECT_TRUE(isl().pinned) << "a single click changes nothing";
    tray::post_icon_event({tray::IconEvent::Kind::DoubleClick, button});
    tick();
    EXPECT_FALSE(isl().pinned);
    EXPECT_FALSE(isl().expanded);
  }
}

TEST_F(TickTest, SettingsOpenSizesFromTheWorkAreaOrTheFallback) {
  t().settings_open = true;
  // 640 x 480 at scale 1 gives a width of 640 - 16 = 624 and a height of 464 from the room rule.
  ws_.monitors[0].work = win32::RECT{0, 0, 640, 480};
  tick();
  EXPECT_EQ(isl().expanded_size, (ui::Size{624, 464}));
  // When the monitor query fails, a 1280 x 720 work area is assumed, and both sides clamp to the
  // 760 x 520 maximum.
  ws_.monitor_info_fails = true;
  tick();
  EXPECT_EQ(isl().expanded_size, (ui::Size{760, 520})) << "1280 x 720 stands in";
}

}  // namespace
}  // namespace shell
