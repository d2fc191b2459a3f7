// `Tovra`: the main window's root view and the desktop program's application state.
//
// UI thread only. `Tovra::create` builds it once while the main window opens; the per-frame
// tick, the overlay tick, the dispatcher and the main view's render and handlers read and
// change it, each with the entity leased for writing; nothing keeps a reference to it
// between two calls. Its links to other threads are the records inside `capture` (mutexes
// and atomic flags) and the `commands` channel to the phone link.
//
// Releasing it stops the video worker (`capture` joins it and any photo thread), removes the
// tray icon and drops the command sender. The quit paths set the worker's stop flag before
// the application quits, so the worker ends even if the framework never releases the state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/capture/capture_state.h"
#include "app/src/island/island.h"
#include "app/src/overlay/overlay.h"
#include "app/src/main/pairing.h"
#include "app/src/main/tick.h"
#include "app/src/settings/settings.h"
#include "app/src/settings/settings_model.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "net/src/lib/link.h"
#include "net/src/secure/control.h"
#include "platform/tray/tray.h"
#include "ui/app.h"
#include "ui/element.h"
#include "ui/entity.h"
#include "ui/window.h"

namespace shell {

struct Tovra {
  // Builds the root state and starts everything that lives as long as the program (the
  // worker, the tray, the tick loop); `args` are the program's arguments without its name.
  // Fails with "native island", "pairing QR", "video worker" or "create tray icon".
  [[nodiscard]] static base::Result<Tovra> create(ui::Window& window, ui::Context<Tovra>& cx, net::Link link,
                                                  bool test_pattern, bool system_theme,
                                                  const std::vector<std::string>& args);

  // One pass of the 16 ms loop.
  void tick(ui::Window& window, ui::Context<Tovra>& cx);
  // Carries out an action id of the main view or of the settings panel's queue.
  void dispatch(std::string_view id);
  // Flips the camera's pause state, tells the phone and relabels the tray's pause item.
  void toggle_pause();
  // Keeps the settings panel and the overlay window in step; runs fully at most every 33 ms.
  void tick_overlay(ui::Window& window, ui::Context<Tovra>& cx);

  // The main view's element tree.
  ui::AnyElement render(ui::Window& window, ui::Context<Tovra>& cx);
  // The root element's hover listener: the island's `set_hovered` plus a notify.
  void hover(bool hovered, ui::Window& window, ui::Context<Tovra>& cx);

  // The clock behind every "now" of the root state; a test puts a manual one.
  const base::Clock* clock = &base::steady_clock();

  // A clone of the Link's command sender.
  base::Sender<net::Control> commands;
  std::unique_ptr<capture::CaptureController> capture;
  // The per-tick copy of the worker's status.
  capture::PipelineStatus status;
  PairingQr pairing_qr;
  // The notification-area icon; releasing it removes the icon.
  std::unique_ptr<tray::TrayIcon> tray;
  // "Show Tovra", "Hide Tovra", "Pause camera" (or "Resume camera"), "Settings", "Quit Tovra".
  std::shared_ptr<tray::MenuItem> show_item;
  std::shared_ptr<tray::MenuItem> hide_item;
  std::shared_ptr<tray::MenuItem> pause_item;
  std::shared_ptr<tray::MenuItem> settings_item;
  std::shared_ptr<tray::MenuItem> quit_item;
  island::IslandState island;
  base::TimePoint started_at;
  std::optional<base::Duration> exit_after;
  std::optional<base::TimePoint> live_since;
  // The mascot's mood, 0 to 7; kept by the main view.
  uint8_t mood = 0;
  uint8_t previous_mood = 0;
  base::TimePoint mood_changed_at;
  std::optional<base::TimePoint> phone_seen_at;
  base::TimePoint overlay_ticked_at;
  // How long the tick loop waits after the latest pass, as that pass decided; and the longest
  // such wait while nothing can change (a test lengthens it).
  base::Duration next_tick_wait = kTickPeriod;
  base::Duration idle_tick_period = kIdleTickPeriod;
  // The overlay window and its view while it is open.
  std::optional<overlay::OverlayWindow> overlay_window;
  settings::PlacementCell placement_cell = settings::make_placement_cell();
  settings::SharedSettingsModel settings_model;
  ui::Entity<settings::Settings> settings_view;
  ui::FocusHandle settings_focus;
  // 0 1920 x 1080 at 30, 1 1920 x 1080 at 60, 2 1280 x 720 at 30.
  uint32_t quality_index = 0;
  bool pairing_card = true;
  bool settings_requested = false;
  bool settings_open = false;
  // Windows client-area animations were on at start-up.
  bool system_animations = true;
  bool animate = true;
  bool system_theme = false;
};

}  // namespace shell
