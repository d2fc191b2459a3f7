/*
 * Builds a Tovra root whose command sender is paired with the receiver kept in `phone`, so a test
 * sees what the root sends by draining that receiver; the settings model and view share one focus
 * handle, and every start time is the test clock's current reading.
 */
#include "app/src/main/test_root.h"

#include <utility>

namespace shell::testing {

TestRoot::TestRoot(ui::App& app) {
  auto [sender, receiver] = base::make_channel<net::Control>(0);
  phone.emplace(std::move(receiver));
  settings::SharedSettingsModel model = settings::make_settings_model(settings::SettingsModel{});
  ui::FocusHandle focus = app.focus_handle();
  ui::Entity<settings::Settings> view = app.new_entity<settings::Settings>(
      [&](ui::Context<settings::Settings>&) { return settings::make_settings(std::nullopt, std::nullopt, focus, model); });
  root = std::make_unique<Tovra>(Tovra{
      .clock = &clock,
      .commands = std::move(sender),
      .capture = std::make_unique<capture::CaptureController>(capture::make_capture_shares(false, clock), std::nullopt),
      .island = island::IslandState(false, clock),
      .started_at = clock.now(),
      .mood_changed_at = clock.now(),
      .overlay_ticked_at = clock.now(),
      .settings_model = model,
      .settings_view = view,
      .settings_focus = focus,
  });
}

ui::Entity<Tovra> TestRoot::into_entity(ui::App& app) {
  // The state leaves `root` before the builder runs, so `root` is null afterwards; calling this
  // twice dereferences a null pointer.
  std::unique_ptr<Tovra> moved = std::move(root);
  return app.new_entity<Tovra>([&](ui::Context<Tovra>&) { return std::move(*moved); });
}

std::vector<net::Control> TestRoot::sent() {
  std::vector<net::Control> messages;
  // After drop_link there is no receiver left, so nothing is collected.
  if (!phone) return messages;
  while (auto message = phone->try_recv()) messages.push_back(std::move(*message));
  return messages;
}

}  // namespace shell::testing
