// The overlay window's view record and the operation that puts the window where its placement
// says.
//
// UI thread only. `Tovra::tick_overlay` creates the record when it opens the overlay window,
// rewrites `work_area` and (while no drag is under way) `placement` on every run, carries
// drags on and hands finished placements over through `placement_cell`. The view's handlers
// start drags and apply wheel resizes. `place` touches the window only when the rectangle
// changed, so an idle overlay costs no window calls.
#pragma once

#include <cstdint>
#include <optional>

#include "app/src/overlay/geometry.h"
#include "app/src/settings/preferences.h"
#include "app/src/settings/settings_model.h"
#include "platform/win32/types.h"
#include "ui/app.h"
#include "ui/element.h"
#include "ui/entity.h"

namespace ui {
class Window;
}

namespace overlay {

// A press on the overlay: where the cursor was and what the placement was, and which edges a
// resize moves (-1 left/top, +1 right/bottom, 0 none; both 0 is a move).
struct OverlayDrag {
  win32::POINT start_cursor{};
  Placement start_placement;
  int8_t edge_x = 0;
  int8_t edge_y = 0;
};

struct Overlay {
  // The work area of the monitor nearest the main window, physical pixels.
  settings::WorkArea work_area;
  // The rectangle last given to the window; all zero until the first `place`.
  WindowRect placed;
  // Shared with the root state: a finished placement waits here to be saved.
  settings::PlacementCell placement_cell;
  std::optional<OverlayDrag> drag;
  // The placement the window shows now.
  Placement placement;
  // Edge flags of the pointer's last position; only the cursor shape uses them.
  int8_t hover_edge_x = 0;
  int8_t hover_edge_y = 0;

  // The overlay window's root view: the camera picture filling the window.
  ui::AnyElement render(ui::Window& window, ui::Context<Overlay>& cx);
};

// The overlay window with its view, as the root state holds it while the window is open.
struct OverlayWindow {
  ui::WindowHandle window;
  ui::Entity<Overlay> view;
  // Hidden while the open settings panel covers it (see `shell::covered_by_panel`).
  bool under_panel = false;
};

// Applies `overlay.placement` to the window: moves and sizes it (topmost, not activated) and
// gives it a rounded region, unless the rectangle equals `placed`. Failures are ignored.
void place(Overlay& overlay, win32::HWND window, float scale_factor);
void place(Overlay& overlay, ui::Window& window);

// The window's title.
inline constexpr char kOverlayTitle[] = "Tovra camera overlay";

}  // namespace overlay
