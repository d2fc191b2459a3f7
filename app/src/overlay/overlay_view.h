// The overlay window's view: the camera picture cropped to fill the window, a cursor that
// tells whether a press moves or resizes the overlay, and the three mouse listeners (a press
// starts a drag that the overlay tick carries on, a move tracks the edge under the pointer, the
// wheel grows or shrinks the overlay about the pointer).
//
// UI thread only. The listeners are registered by `Overlay::render` through
// `Context::listener`, so they hold a weak handle and do nothing once the view is gone.
#pragma once

#include <cstdint>

#include "app/src/overlay/overlay.h"
#include "ui/ui.h"

namespace overlay {

// Logical pixels from a window side within which a press resizes from that side.
inline constexpr float kEdgeBand = 12;
// Size change for one wheel line; a touchpad's pixels count as lines of 40.
inline constexpr float kWheelSizeStep = 0.015f;
inline constexpr float kPixelsPerLine = 40;

// The edge flag of one axis: -1 within the band of the near side (tested first), 1 within
// that of the far side, else 0. `p` and `length` in logical pixels.
int8_t edge_flag(float p, float length);

// The cursor for a move under way or the hover flags.
ui::CursorStyle overlay_cursor(bool moving, int8_t hover_edge_x, int8_t hover_edge_y);

// The wheel's vertical travel in lines: pixels divided by 40; the horizontal part is ignored.
float wheel_lines(const ui::ScrollDelta& delta);

// The listeners, with the window content size (logical pixels) of the render that registered
// them for the press and the move.
void on_overlay_mouse_down(Overlay& overlay, const ui::MouseDownEvent& event, ui::Size content, ui::Window& window,
                           ui::Context<Overlay>& cx);
void on_overlay_mouse_move(Overlay& overlay, const ui::MouseMoveEvent& event, ui::Size content, ui::Window& window,
                           ui::Context<Overlay>& cx);
void on_overlay_wheel(Overlay& overlay, const ui::ScrollWheelEvent& event, ui::Window& window,
                      ui::Context<Overlay>& cx);

}  // namespace overlay
