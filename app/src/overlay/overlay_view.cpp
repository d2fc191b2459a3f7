/*
 * Handles the overlay view's pointer input and builds its root element. A press stores an
 * `OverlayDrag` holding the screen cursor and the edge bands under the pointer. A move updates the
 * hover flags, which feed only the cursor shape. A wheel step re-frames the placement about the
 * pointer, writes it to both the view and the shared cell, and places the window at once. `render`
 * registers these listeners, capturing that render's content size, and fills the window with the
 * shared frame texture cropped to cover.
 */
#include "app/src/overlay/overlay_view.h"

#include <algorithm>

#include "platform/win32/window.h"
#include "ui-surface/shared_texture.h"

namespace overlay {

// The near side is tested first, so when a window is under 24 px two bands overlap and the overlap
// counts as the near side. With length 20, p 11 gives -1 and p 12 gives 1, since 12 is not below
// 12 but is above 8.
int8_t edge_flag(float p, float length) {
  if (p < kEdgeBand) return -1;
  if (p > length - kEdgeBand) return 1;
  return 0;
}

// A move under way overrides the hover flags. Equal nonzero flags (top-left or bottom-right) take
// one diagonal and mixed signs take the other.
ui::CursorStyle overlay_cursor(bool moving, int8_t hover_edge_x, int8_t hover_edge_y) {
  if (moving) return ui::CursorStyle::ClosedHand;
  if (hover_edge_x == 0 && hover_edge_y == 0) return ui::CursorStyle::OpenHand;
  if (hover_edge_y == 0) return ui::CursorStyle::ResizeLeftRight;
  if (hover_edge_x == 0) return ui::CursorStyle::ResizeUpDown;
  if (hover_edge_x == hover_edge_y) return ui::CursorStyle::ResizeUpLeftDownRight;
  return ui::CursorStyle::ResizeUpRightDownLeft;
}

float wheel_lines(const ui::ScrollDelta& delta) {
  // For example, 40 touchpad pixels give 1 line and 20 give 0.5; line deltas pass through
  // unchanged.
  return delta.unit == ui::ScrollDelta::Unit::Pixels ? delta.delta.y / kPixelsPerLine : delta.delta.y;
}

void on_overlay_mouse_down(Overlay& overlay, const ui::MouseDownEvent& event, ui::Size content, ui::Window&,
                           ui::Context<Overlay>& cx) {
  win32::POINT cursor{};
  // Without the cursor position the drag could not follow the pointer; the press is dropped.
  if (win32::GetCursorPos(&cursor)) {
    // Any drag already stored is replaced. The edges come from the press position measured against
    // the content size captured at render.
    overlay.drag = OverlayDrag{cursor, overlay.placement, edge_flag(event.position.x, content.width),
                               edge_flag(event.position.y, content.height)};
  }
  // Notifies even when no drag started, so the view re-renders in both cases.
  cx.notify();
}

void on_overlay_mouse_move(Overlay& overlay, const ui::MouseMoveEvent& event, ui::Size content, ui::Window&,
                           ui::Context<Overlay>& cx) {
  const int8_t x = edge_flag(event.position.x, content.width);
  const int8_t y = edge_flag(event.position.y, content.height);
  // A move that stays inside the same bands returns without notifying, so it causes no re-render.
  if (x == overlay.hover_edge_x && y == overlay.hover_edge_y) return;
  overlay.hover_edge_x = x;
  overlay.hover_edge_y = y;
  cx.notify();
}

void on_overlay_wheel(Overlay& overlay, const ui::ScrollWheelEvent& event, ui::Window& window,
                      ui::Context<Overlay>& cx) {
  const float d = wheel_lines(event.delta);
  // A zero vertical travel, or a drag under way, leaves everything untouched; the view is still
  // notified below.
  if (d != 0 && !overlay.drag) {
    const ui::Size content = window.viewport_size();
    // The anchor is the pointer as a fraction of the current viewport, clamped to [0, 1]. Taking
    // the max with 1 keeps an empty viewport from dividing by zero.
    const float ax = std::clamp(event.position.x / std::max(content.width, 1.0f), 0.0f, 1.0f);
    const float ay = std::clamp(event.position.y / std::max(content.height, 1.0f), 0.0f, 1.0f);
    const settings::WorkArea& area = overlay.work_area;
    const Placement next =
        frame(overlay.placement, static_cast<float>(area.right - area.left), static_cast<float>(area.bottom - area.top),
              overlay.placement.size + d * kWheelSizeStep, ax, ay);
    // Written to both the view and the cell every time, so even a step that `frame` clamps back to
    // the size limit is handed over to be saved.
    overlay.placement = next;
    *overlay.placement_cell = next;
    // The window is placed at once instead of on the next overlay tick.
    place(overlay, window);
  }
  cx.notify();
}

ui::AnyElement Overlay::render(ui::Window& window, ui::Context<Overlay>& cx) {
  const ui::Size content = window.viewport_size();
  // Only a drag with both edge flags 0 counts as moving; during a resize drag the cursor stays the
  // hover one.
  const bool moving = drag && drag->edge_x == 0 && drag->edge_y == 0;
  return ui::into_element(
      ui::div()
          .id("camera-overlay")
          .group("overlay")
          .size_full()
          .relative()
          .overflow_hidden()
          .bg(ui::rgb(0x151719))
          .cursor(overlay_cursor(moving, hover_edge_x, hover_edge_y))
          .on_mouse_down(ui::MouseButton::Left, cx.listener([content](Overlay& o, const ui::MouseDownEvent& e,
                                                                      ui::Window& w, ui::Context<Overlay>& c) {
            // `content` is the viewport size copied at render time, so a press is judged against
            // the size of the last render.
            on_overlay_mouse_down(o, e, content, w, c);
          }))
          .on_mouse_move(
              cx.listener([content](Overlay& o, const ui::MouseMoveEvent& e, ui::Window& w, ui::Context<Overlay>& c) {
                on_overlay_mouse_move(o, e, content, w, c);
              }))
          .on_scroll_wheel(cx.listener(&on_overlay_wheel))
          .child(ui::shared_texture("Global\\Tovra.Frame.v1", 1920, 1080, 0, ui::TextureFit::Cover).size_full()));
}

}  // namespace overlay
