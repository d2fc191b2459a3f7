/*
 * Turns the overlay's placement into a window rectangle inside its work area and applies it to the
 * native window: position, size, topmost order and a rounded-corner region. The second overload
 * only resolves the native handle and scale factor of a `ui::Window` and forwards to the first.
 */
#include "app/src/overlay/overlay.h"

#include "platform/win32/window.h"
#include "ui/window.h"

namespace overlay {

void place(Overlay& overlay, win32::HWND window, float scale_factor) {
  const settings::WorkArea& area = overlay.work_area;
  float W = static_cast<float>(area.right - area.left);
  float H = static_cast<float>(area.bottom - area.top);
  WindowRect rect = window_rect(overlay.placement, area.left, area.top, W, H);
  if (rect == overlay.placed) return;
  // The cache is written before the window calls run, so a call that fails is not retried until
  // the computed rectangle differs again.
  overlay.placed = rect;

  // Failures of the window calls leave the window where it was; the next change tries again.
  win32::SetWindowPos(window, win32::HWND_TOPMOST, rect.x, rect.y, rect.width, rect.height,
                      win32::SWP_NOOWNERZORDER | win32::SWP_FRAMECHANGED | win32::SWP_NOACTIVATE);
  // The new width and height go in the low and high words of the posted WM_SIZE.
  win32::PostMessageW(window, win32::WM_SIZE, win32::SIZE_RESTORED,
                      win32::MAKELPARAM(static_cast<uint32_t>(rect.width), static_cast<uint32_t>(rect.height)));

  // The corner diameter comes from the unrounded extent, so it is truncated from the float sizes
  // rather than taken from the rounded rectangle.
  Extent extent = window_extent(overlay.placement.size, overlay.placement.ratio, W, H);
  int32_t d = corner_diameter(scale_factor, extent.width, extent.height);
  win32::HRGN region = win32::CreateRoundRectRgn(0, 0, rect.width + 1, rect.height + 1, d, d);
  // On success the window takes the region over; it is deleted here only when SetWindowRgn fails.
  if (region && win32::SetWindowRgn(window, region, win32::TRUE) == 0) win32::DeleteObject(region);
}

void place(Overlay& overlay, ui::Window& window) {
  place(overlay, win32::hwnd_from_native(window.native_handle()), window.scale_factor());
}

}  // namespace overlay
