// Test support: the settings panel as the root of an offscreen window, on records the test
// builds. Preferences are saved under a temporary LOCALAPPDATA and program starts are recorded
// by a scripted window system, so the real `Settings::apply` and `save_preferences` run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/src/settings/settings.h"
#include "app/src/view/icons.h"
#include "base/testing/temp_folder.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "ui/testing/test_app.h"

namespace settings::testing {

// Owns one panel window for a test. It points LOCALAPPDATA at a temporary folder, builds the
// Settings entity from the given model and folder labels, and opens an offscreen window whose root
// is that entity. Tests change the record with update, then call draw or settle. bounds, centre,
// focus and focused look up elements by global id in the last frame, while click and key send
// input. The destructor closes the window, runs the app until idle and then restores LOCALAPPDATA.
class PanelHarness {
 public:
  PanelHarness(ui::Size size, float scale, SettingsModel model = {},
               std::optional<std::string> photos_label = "Pictures / Tovra",
               std::optional<std::string> videos_label = "Videos / Tovra")
      : home_("tovra-panel"), model_(make_settings_model(std::move(model))) {
    // The old value is kept so the destructor can restore it, or unset the variable if there was
    // none.
    const char* old = std::getenv("LOCALAPPDATA");
    if (old) old_home_ = old;
    // Set before the entity exists, so the preferences it saves go under the temporary folder.
    setenv("LOCALAPPDATA", home_.path().c_str(), 1);
    ui::App& a = ui::testing::app();
    // The test app is shared between tests, so the asset source is installed only the first time.
    if (!a.asset_source()) a.set_asset_source(std::make_shared<view::AppAssets>());
    entity_ = a.new_entity<Settings>([&](ui::Context<Settings>& cx) {
      Settings s = make_settings(std::move(photos_label), std::move(videos_label), cx.focus_handle(), model_);
      // panel_size is set to the window size so that the narrow threshold sees the test's width.
      s.panel_size = size;
      return s;
    });
    // The root view's lambda captures a copy of the entity handle rather than the optional member.
    ui::Entity<Settings> view = *entity_;
    window_ = ui::testing::open_test_window(
        size, scale, [view](ui::Window&, ui::Context<ui::testing::FunctionView>&) { return ui::into_element(view); });
  }

  ~PanelHarness() {
    window_->close();
    ui::testing::app().run_until_idle();
    if (old_home_) {
      setenv("LOCALAPPDATA", old_home_->c_str(), 1);
    } else {
      unsetenv("LOCALAPPDATA");
    }
  }

  // Copying is deleted because two owners would each close the window and restore the variable.
  PanelHarness(const PanelHarness&) = delete;
  PanelHarness& operator=(const PanelHarness&) = delete;

  ui::App& app() const { return ui::testing::app(); }
  ui::Window& window() const { return window_->window(); }
  const ui::Entity<Settings>& entity() const { return *entity_; }
  const Settings& settings() const { return entity_->read(app()); }
  const SharedSettingsModel& model() const { return model_; }
  win32::testing::ScriptedWindowSystem& window_system() { return ws_; }

  // Changes the record between frames, as the shell does.
  template <typename F>
  void update(F&& f) {
    entity_->update(app(), [&](Settings& s, ui::Context<Settings>& cx) {
      f(s);
      cx.notify();
    });
  }

  void draw() { ASSERT_TRUE(window().draw()); }

  // Draws when something asked for a frame.
  void settle() {
    // Draws only when something requested a frame, so a settle after input that changed nothing
    // draws nothing.
    if (window().needs_redraw()) draw();
  }

  // The element with `global_id` ("/studio-page:1/Microphone") as last drawn.
  ui::Bounds bounds(const std::string& global_id) {
    ui::ElementState* state = window().find_element_state(global_id);
    EXPECT_NE(state, nullptr) << global_id;
    // A missing id records a non-fatal failure and returns empty bounds, so centre then returns
    // the centre of an empty Bounds.
    return state ? state->bounds : ui::Bounds{};
  }
  ui::Point centre(const std::string& global_id) { return bounds(global_id).center(); }

  void click(ui::Point at) {
    window().dispatch_mouse_move({.position = at});
    window().dispatch_mouse_down({.button = ui::MouseButton::Left, .position = at});
    window().dispatch_mouse_up({.button = ui::MouseButton::Left, .position = at});
  }

  // Gives the keyboard focus to the focusable element with `global_id`.
  void focus(const std::string& global_id) {
    ui::ElementState* state = window().find_element_state(global_id);
    ASSERT_NE(state, nullptr) << global_id;
    window().focus_from_keyboard(state->focus);
  }
  bool focused(const std::string& global_id) {
    ui::ElementState* state = window().find_element_state(global_id);
    // Returns false, without failing the test, when the id is missing or its focus handle is
    // invalid.
    return state && state->focus.valid() && state->focus.is_focused(window());
  }

  void key(std::string name, ui::Modifiers modifiers = {}, bool held = false) {
    window().dispatch_key_down({.keystroke = {std::move(name), modifiers}, .is_held = held});
  }

  std::filesystem::path preferences_file() const { return home_.path() / "Tovra" / "studio.json"; }
  bool saved() const { return std::filesystem::exists(preferences_file()); }
  // Removes the file so that a later saved() reports only a new save.
  void forget_save() { std::filesystem::remove(preferences_file()); }

 private:
  base::testing::TempFolder home_;
  std::optional<std::string> old_home_;
  win32::testing::ScriptedWindowSystem ws_;
  SharedSettingsModel model_;
  std::optional<ui::Entity<Settings>> entity_;
  std::optional<ui::testing::TestWindow> window_;
};

}  // namespace settings::testing
