#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/src/main/test_root.h"
#include "app/src/main/tick_overlay.h"
#include "app/src/settings/apply.h"
#include "base/env.h"
#include "base/testing/temp_folder.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "platform/win32/window.h"
#include "ui/testing/test_app.h"
#include "ui/window.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The root state as an entity beside a main window that the scripted window system knows, on
// the 1920 x 1040 work area of its first monitor; the preferences file in a temporary folder.
class OverlayTickTest : public ::testing::Test {
 protected:
  OverlayTickTest()
      : local_("tovra-overlay-tick"),
        local_var_("LOCALAPPDATA", local_.path().string()),
        test_(ui::testing::app()),
        main_(ui::testing::open_test_window({424, 350}, 1.0f,
                                            [](ui::Window&, ui::Context<ui::testing::FunctionView>&) {
                                              return ui::into_element(ui::div());
                                            })) {
    main_hwnd_ = windows_.add_window({.title = "Tovra", .rect = {748, 8, 1172, 358}},
                                     win32::hwnd_from_native(main_.window().native_handle()));
    root_ = test_.into_entity(ui::testing::app());
  }
  ~OverlayTickTest() override {
    update([](Tovra& t) {
      if (t.overlay_window) ui::testing::app().close_window(t.overlay_window->window);
    });
    main_.close();
    ui::testing::app().run_until_idle();
  }

  template <typename F>
  void update(F&& f) {
    root_->update(ui::testing::app(), [&](Tovra& t, ui::Context<Tovra>&) { f(t); });
  }
  // One overlay tick after `wait`.
  void tick(base::Duration wait = 34ms) {
    test_.clock.advance(wait);
    root_->update(ui::testing::app(), [&](Tovra& t, ui::Context<Tovra>& cx) { t.tick_overlay(main_.window(), cx); });
  }
  const Tovra& root() { return root_->read(ui::testing::app()); }
  settings::SettingsModel model() {
    const Tovra& t = root();
    return *t.settings_model.borrow();
  }
  void camera_live() {
    update([](Tovra& t) {
      t.status.live = true;
      t.status.source_label = "iPhone";
    });
  }
  // The open overlay's view state.
  overlay::Overlay overlay_state() {
    const Tovra& t = root();
    return t.overlay_window->view.read(ui::testing::app());
  }
  template <typename F>
  void update_overlay(F&& f) {
    std::optional<overlay::OverlayWindow> w = root().overlay_window;
    w->view.update(ui::testing::app(), [&](overlay::Overlay& o, ui::Context<overlay::Overlay>&) { f(o); });
  }

  win32::testing::ScriptedWindowSystem windows_;
  base::testing::TempFolder local_;
  base::ScopedEnvVar local_var_;
  testing::TestRoot test_;
  ui::testing::TestWindow main_;
  win32::HWND main_hwnd_ = nullptr;
  std::optional<ui::Entity<Tovra>> root_;
};

TEST_F(OverlayTickTest, ASettingsRequestIsServedOnTheNextCallWithoutTheGate) {
  update([](Tovra& t) { t.settings_requested = true; });
  tick(1ms);
  const Tovra& t = root();
  EXPECT_FALSE(t.settings_requested);
  EXPECT_TRUE(t.settings_open);
  EXPECT_TRUE(t.island.pinned);
  EXPECT_TRUE(t.island.expanded);
  EXPECT_TRUE(windows_.window(main_hwnd_).foreground);
  EXPECT_EQ(main_.window().focused(), t.settings_focus.id());
}

TEST_F(OverlayTickTest, QueuedIdsReachTheDispatcherOnTheNextRunAfterTheGate) {
  tick();
  settings::SharedSettingsModel model = root().settings_model;
  model.borrow()->pending_actions = {"format-1", "mirror", "no-such-action"};
  tick(20ms);
  EXPECT_TRUE(test_.sent().empty());
  tick(13ms);
  EXPECT_EQ(test_.sent(), (std::vector<net::Control>{net::control::Configure{1920, 1080, 60}}));
  EXPECT_TRUE(root().capture->mirror->load());
  EXPECT_EQ(root().quality_index, 1u);
  EXPECT_TRUE(model.borrow()->pending_actions.empty());
}

TEST_F(OverlayTickTest, PairingShowsThePairingCardAndClosesTheSettingsPanel) {
  update([&](Tovra& t) {
    t.settings_open = true;
    t.pairing_card = false;
    t.island.leave_at = test_.clock.now();
    t.settings_model.borrow()->pending_actions = {"pairing"};
  });
  tick();
  const Tovra& t = root();
  EXPECT_FALSE(t.settings_open);
  EXPECT_TRUE(t.pairing_card);
  EXPECT_TRUE(t.island.expanded);
  EXPECT_TRUE(t.island.pinned);
  EXPECT_EQ(t.island.leave_at, std::nullopt);
}

TEST_F(OverlayTickTest, CachesTheInputsSizesThePanelAndFollowsMotion) {
  windows_.monitors[0].work = {0, 0, 700, 450};
  update([](Tovra& t) {
    t.status.live = true;
    t.capture->mirror->store(true);
    t.quality_index = 2;
    t.system_animations = false;
  });
  tick();
  settings::SettingsModel m = model();
  EXPECT_TRUE(m.cached_running);
  EXPECT_FALSE(m.cached_phone);
  EXPECT_TRUE(m.cached_mirror);
  EXPECT_EQ(m.cached_quality, 2u);
  EXPECT_EQ(m.cached_work_area, (settings::WorkArea{0, 0, 700, 450}));
  EXPECT_EQ(root().settings_view.read(ui::testing::app()).panel_size, (ui::Size{684, 434}));
  EXPECT_FALSE(root().animate);
  EXPECT_FALSE(root().island.animations_on);

  // Without monitor information: 1280 x 720, and the panel at its largest.
  windows_.monitor_info_fails = true;
  tick();
  EXPECT_EQ(model().cached_work_area, settings::kFallbackWorkArea);
  EXPECT_EQ(root().settings_view.read(ui::testing::app()).panel_size, (ui::Size{760, 520}));
}

TEST_F(OverlayTickTest, AHandedOverPlacementIsSaved) {
  settings::Placement placed;
  placed.x = 0.25f;
  placed.layout = settings::Layout::Bubble;
  update([&](Tovra& t) { *t.placement_cell = placed; });
  tick();
  EXPECT_FALSE(root().placement_cell->has_value());
  EXPECT_EQ(model().preferences.placement, placed);
  std::ifstream in(local_.path() / "Tovra/studio.json");
  std::optional<settings::Preferences> file =
      settings::parse_preferences(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->placement, placed);
}

// On a small screen the open settings panel fills most of it; the overlay, placed topmost,
// would lie over the panel's controls. While the panel is open the island stays on top.
TEST_F(OverlayTickTest, TheOpenSettingsPanelStaysAboveTheOverlay) {
  camera_live();
  update([](Tovra& t) { t.settings_open = true; });
  tick();
  ASSERT_TRUE(root().overlay_window);
  const win32::HWND overlay = win32::hwnd_from_native(
      ui::testing::app().window(root().overlay_window->window)->native_handle());
  windows_.add_window({.title = "Tovra camera overlay", .rect = {19, 772, 269, 1022}}, overlay);
  ASSERT_FALSE(windows_.topmost_order.empty());
  EXPECT_EQ(windows_.topmost_order.back(), main_hwnd_) << "above the overlay just opened";

  // The overlay moves (a new size from the panel): the island is put back on top.
  root().settings_model.borrow()->preferences.placement.size = 0.3f;
  tick();
  EXPECT_EQ(windows_.topmost_order, (std::vector<win32::HWND>{overlay, main_hwnd_}));

  // With the panel closed the overlay keeps its place on top.
  update([](Tovra& t) { t.settings_open = false; });
  root().settings_model.borrow()->preferences.placement.size = 0.35f;
  tick();
  EXPECT_EQ(windows_.topmost_order, (std::vector<win32::HWND>{main_hwnd_, overlay}));
}

// The open panel of a small screen covers an overlay near the work area's edge all but for a
// sliver along its own edge: the overlay hides while the panel is open, and shows again when
// the panel leaves more of it in sight or closes.
TEST_F(OverlayTickTest, AnOverlayThePanelCoversButForASliverHidesWhileThePanelIsOpen) {
  camera_live();
  tick();
  ASSERT_TRUE(root().overlay_window);
  const win32::HWND overlay = win32::hwnd_from_native(
      ui::testing::app().window(root().overlay_window->window)->native_handle());
  windows_.add_window({.title = "Tovra camera overlay"}, overlay);
  const overlay::WindowRect o = overlay_state().placed;
  ASSERT_GT(o.width, 0);
  // The panel 3 px inside the overlay's left and bottom edges (the work area's margin is 19 px).
  const island::PlacedRect covering{o.x + 3, o.y - 200, 800, o.height + 197};
  update([&](Tovra& t) { t.island.placed = covering; });
  tick();
  EXPECT_TRUE(windows_.window(overlay).visible) << "the panel is closed";

  update([](Tovra& t) { t.settings_open = true; });
  tick();
  EXPECT_FALSE(windows_.window(overlay).visible);
  windows_.clear_calls();
  tick();
  EXPECT_TRUE(windows_.calls.empty()) << "no calls while it stays hidden";

  // A panel that leaves 40 px of the overlay in sight: it shows.
  update([&](Tovra& t) { t.island.placed.x = o.x + 40; });
  tick();
  EXPECT_TRUE(windows_.window(overlay).visible);

  update([&](Tovra& t) { t.island.placed = covering; });
  tick();
  EXPECT_FALSE(windows_.window(overlay).visible);
  update([](Tovra& t) { t.settings_open = false; });
  tick();
  EXPECT_TRUE(windows_.window(overlay).visible);
}

TEST_F(OverlayTickTest, TheOverlayOpensWhileTheCameraRunsAndClosesWhenItPauses) {
  tick();
  EXPECT_FALSE(root().overlay_window);

  camera_live();
  tick();
  ASSERT_TRUE(root().overlay_window);
  ui::WindowHandle handle = root().overlay_window->window;
  ui::Window* window = ui::testing::app().window(handle);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title(), "Tovra camera overlay");
  overlay::Overlay state = overlay_state();
  EXPECT_EQ(state.work_area, (settings::WorkArea{0, 0, 1920, 1040}));
  EXPECT_EQ(state.placed, (overlay::WindowRect{19, 772, 250, 250}));
  EXPECT_FALSE(state.drag);
  EXPECT_EQ(state.placement_cell, root().placement_cell);

  // A paused camera closes it; resuming opens it again.
  update([](Tovra& t) { t.capture->paused->store(true); });
  tick();
  EXPECT_FALSE(root().overlay_window);
  ui::testing::app().run_until_idle();
  EXPECT_EQ(ui::testing::app().window(handle), nullptr);
  update([](Tovra& t) { t.capture->paused->store(false); });
  tick();
  EXPECT_TRUE(root().overlay_window);

  // The overlay preference off closes it too.
  root().settings_model.borrow()->preferences.overlay = false;
  tick();
  EXPECT_FALSE(root().overlay_window);
}

TEST_F(OverlayTickTest, AFailedOpenHoldsTheOverlayOffUntilTheUserTurnsItOn) {
  camera_live();
  settings::SharedSettingsModel model = root().settings_model;
  overlay_unavailable(*model.borrow(), base::Error("could not create the platform window"));
  EXPECT_EQ(model.borrow()->error_text, "Overlay unavailable · could not create the platform window");
  tick();
  tick();
  EXPECT_FALSE(root().overlay_window);

  // Saving another setting keeps the user's choice in the file.
  root().settings_view.update(ui::testing::app(), [](settings::Settings& s, ui::Context<settings::Settings>& cx) {
    s.apply({settings::command::ToggleMotion{}}, cx);
  });
  std::ifstream in(local_.path() / "Tovra/studio.json");
  std::optional<settings::Preferences> file =
      settings::parse_preferences(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->overlay);

  // The user's own toggle turns it on again, and the next run opens it.
  root().settings_view.update(ui::testing::app(), [](settings::Settings& s, ui::Context<settings::Settings>& cx) {
    s.apply({settings::command::ToggleOverlay{}}, cx);
  });
  EXPECT_TRUE(model.borrow()->preferences.overlay);
  tick();
  EXPECT_TRUE(root().overlay_window);
}

TEST_F(OverlayTickTest, SettingsChangesApplyToTheOpenOverlayAtOnce) {
  camera_live();
  tick();
  ASSERT_TRUE(root().overlay_window);
  root().settings_model.borrow()->preferences.placement.layout = settings::Layout::Right;
  tick();
  EXPECT_EQ(overlay_state().placement.layout, settings::Layout::Right);
  // Against the right margin: 1920 - 18.72 - 249.6 = 1651.68.
  EXPECT_EQ(overlay_state().placed.x, 1652);
}

TEST_F(OverlayTickTest, ADragMovesFromThreePixelsAndIsSavedAfterTheRelease) {
  camera_live();
  tick();
  ASSERT_TRUE(root().overlay_window);
  overlay::WindowRect start = overlay_state().placed;
  update_overlay([](overlay::Overlay& o) {
    o.drag = overlay::OverlayDrag{.start_cursor = {500, 500}, .start_placement = o.placement};
  });
  windows_.left_button = true;

  windows_.cursor = win32::POINT{502, 500};
  tick();
  EXPECT_EQ(overlay_state().placed, start);

  windows_.cursor = win32::POINT{503, 500};
  tick();
  EXPECT_EQ(overlay_state().placed.x, start.x + 3);
  EXPECT_TRUE(overlay_state().drag);

  // The cursor cannot be read: the window keeps its place and the drag goes on.
  windows_.cursor = std::nullopt;
  windows_.left_button = false;
  tick();
  EXPECT_EQ(overlay_state().placed.x, start.x + 3);
  EXPECT_TRUE(overlay_state().drag);

  // Released, even outside the overlay: the drag ends and the next run saves the placement.
  windows_.cursor = win32::POINT{540, 460};
  tick();
  EXPECT_FALSE(overlay_state().drag);
  EXPECT_EQ(overlay_state().placed.x, start.x + 40);
  EXPECT_EQ(overlay_state().placed.y, start.y - 40);
  ASSERT_TRUE(root().placement_cell->has_value());
  tick();
  EXPECT_FALSE(root().placement_cell->has_value());
  EXPECT_EQ(model().preferences.placement, overlay_state().placement);
  EXPECT_TRUE(fs::exists(local_.path() / "Tovra/studio.json"));
}

TEST_F(OverlayTickTest, AnEdgeDragResizesAboutTheOppositeEdge) {
  camera_live();
  tick();
  ASSERT_TRUE(root().overlay_window);
  overlay::WindowRect start = overlay_state().placed;
  update_overlay([](overlay::Overlay& o) {
    o.drag = overlay::OverlayDrag{.start_cursor = {10, 10}, .start_placement = o.placement, .edge_x = 1};
  });
  windows_.left_button = true;
  windows_.cursor = win32::POINT{50, 10};
  tick();
  overlay::WindowRect grown = overlay_state().placed;
  EXPECT_EQ(grown.x, start.x);
  EXPECT_NEAR(grown.width, start.width + 40, 1);
}

TEST_F(OverlayTickTest, AnIdleOverlayMakesNoWindowCalls) {
  camera_live();
  tick();
  ASSERT_TRUE(root().overlay_window);
  windows_.add_window({.title = "Tovra camera overlay"},
                      win32::hwnd_from_native(ui::testing::app().window(root().overlay_window->window)->native_handle()));
  windows_.clear_calls();
  tick();
  tick();
  EXPECT_TRUE(windows_.calls.empty());
}

}  // namespace
}  // namespace shell
