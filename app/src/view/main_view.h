// The main window's view: the island's element tree (`Tovra::render`, defined in
// main_view.cpp), its header and main card, and the main window's input handlers: hover
// (`Tovra::hover`), Escape, the icon buttons' actions, the card's "Start camera" and the close
// request (`window_observer`).
//
// UI thread only. Every handler holds a weak handle of the root state and does nothing once
// it is gone; handlers change the system only through `Tovra::dispatch` or the island and
// settings fields named where they are defined, then notify the root view.
//
//   window.on_should_close(view::window_observer(window.handle(), cx.weak_entity()));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/src/main/tovra.h"
#include "app/src/view/buddy.h"
#include "app/src/view/frame_values.h"
#include "app/src/view/icon_button.h"
#include "ui/ui.h"

namespace view {

// The values every render computes first from the root state and the window.
struct FrameValues {
  bool has_source = false;
  bool live = false;
  bool paused = false;
  bool recording = false;
  bool recording_paused = false;
  bool clip_started = false;
  bool has_picture = false;
  bool starting = false;
  bool photo_busy = false;
  bool mirror = false;
  int64_t recorded_time = 0;  // 100 ns units
  float expansion = 0;
  float width = 0;
  float height = 0;
  bool light_palette = false;
  float since_start = 0;
  BaseSize base;
  PanelGeometry panel;
  float settings_progress = 0;
  std::optional<std::string> notice_text;
  bool overlay = false;  // the overlay preference
  bool pairing_card = false;
  bool settings_open = false;
  bool animations = false;
  float scale = 1;
};

// The work area of the monitor nearest to the window, physical pixels; none when the
// monitor information cannot be read.
std::optional<ui::Size> monitor_work_area(ui::Window& window);

// Reads the frame values (taking the clip-start and notice locks one after the other and
// the settings model's borrow briefly) and keeps the mood and the source sighting in the
// root state.
FrameValues frame_values(shell::Tovra& tovra, ui::Window& window);

ButtonFlags button_flags(const FrameValues& frame);
// A buddy drawing on the program's clock, moving when the drawings may.
BuddyState moving_buddy(const FrameValues& frame, BuddyVariant variant);

// The island's top row.
ui::AnyElement render_island_header(const FrameValues& frame, const ButtonAction& action, ui::Window& window);
ui::Div render_status_pill(const FrameValues& frame);

// The body's card: the QR card while `pairing_card` is set, else the connected card.
ui::AnyElement render_main_card(const shell::Tovra& tovra, const FrameValues& frame, ui::Context<shell::Tovra>& cx);
ui::Div step_row(const char* number, const char* text);

// The icon buttons' action: "hide" by its own rule, every other id through `Tovra::dispatch`,
// and "dismiss" then quits the application; the root view is notified. Both the click
// (`on_button_click`) and Enter or Space on a focused button (`on_button_key`) end here.
ButtonAction main_button_action(const ui::Context<shell::Tovra>& cx);
void press_button(shell::Tovra& tovra, const char* id, ui::App& app);

// Closes the settings panel, unpins, collapses an expanded island and keeps it collapsed
// until the pointer has left; "hide" never reaches the dispatcher.
void hide_island(shell::Tovra& tovra);

// The root's key-down listener: Escape in the bubble phase closes an open settings panel and
// keeps the island expanded and pinned.
void on_escape(shell::Tovra& tovra, const ui::KeyDownEvent& event, ui::DispatchPhase phase, ui::Window& window,
               ui::Context<shell::Tovra>& cx);

// The "Start camera" button's click.
void on_card_click(shell::Tovra& tovra, const ui::ClickEvent& event, ui::Window& window, ui::Context<shell::Tovra>& cx);

// The main window's close request: while the window and the root state exist, sets the video
// worker's stop flag and quits the application. Always lets the window close.
std::function<bool(ui::Window&, ui::App&)> window_observer(ui::WindowHandle main_window,
                                                           ui::WeakEntity<shell::Tovra> tovra);

}  // namespace view
