// A program for the screen-reader test: the live island and the settings panel's About page
// in real windows on the display it is given, with nothing behind them (no phone, no
// camera). Writes "ready <island window> <panel window>" once both are shown, and runs until
// it is ended.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/src/settings/settings.h"
#include "app/src/view/icons.h"
#include "app/src/view/main_view.h"
#include "app/src/view/testing/root_state.h"
#include "ui/ui.h"

int main() {
  auto created = ui::App::create();
  if (!created) {
    std::fprintf(stderr, "harness: %s\n", created.error().chain().c_str());
    return 1;
  }
  ui::App& app = **created;
  app.set_asset_source(std::make_shared<view::AppAssets>());

  view::testing::RootState root(app);
  root.update([](shell::Tovra& t) {
    t.status.source_label = "iPhone";
    t.status.live = true;
    t.pairing_card = false;
    t.island.pinned = true;
    t.settings_model.borrow()->preferences.overlay = false;
  });
  ui::Window& island = root.open_window(1);

  settings::SharedSettingsModel model = settings::make_settings_model({});
  ui::Entity<settings::Settings> panel = app.new_entity<settings::Settings>([&](ui::Context<settings::Settings>& cx) {
    settings::Settings s = settings::make_settings("Pictures › Tovra", "Videos › Tovra", cx.focus_handle(), model);
    s.page = 4;
    return s;
  });
  ui::WindowOptions options;
  options.bounds = ui::Bounds{{460, 0}, {760, 700}};
  options.title = "Tovra settings";
  auto panel_window = app.open_window(options, [&](ui::Window&, ui::App&) { return ui::AnyView(panel); });
  if (!panel_window) {
    std::fprintf(stderr, "harness: %s\n", panel_window.error().chain().c_str());
    return 1;
  }
  return app.run([&](ui::App& a) {
    island.show(false);
    ui::Window* w = a.window(*panel_window);
    w->activate();
    std::printf("ready %llu %llu\n", static_cast<unsigned long long>(island.native_handle()),
                static_cast<unsigned long long>(w->native_handle()));
    std::fflush(stdout);
  });
}
