// Sizing and painting of the pairing QR code so that it stays sharp at any scale factor:
// every module is d x d whole device pixels on device-pixel boundaries, and the frame's side
// is the one nearest to 164 logical pixels that holds the code and a quiet zone of four
// modules on each side, and no larger than the card's 186. UI thread, paint phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/ui.h"

namespace view {

struct QrPaintState {
  std::vector<uint8_t> modules;  // width x width bytes, row by row; 1 dark, 0 light
  size_t width = 0;
  float module_px = 1;  // side of one module in device pixels, a whole number >= 1
};

// max(1, min(round(164 x scale / (n + 8)), floor(186 x scale / (n + 8)))), halves away from
// zero; 1 when that is not a number.
float qr_module_px(size_t n, float scale);
// The frame's side in logical pixels: module_px x (n + 8) / scale.
float qr_side(size_t n, float scale);

// Paints one quad of #131711 per horizontal run of dark modules, the grid centred in
// `bounds` and snapped to whole device pixels. A module buffer shorter than width x width
// paints nothing.
void paint_qr(const QrPaintState& state, const ui::Bounds& bounds, ui::Window& window);

// A canvas filling its box, painted by `paint_qr` with `state`.
ui::Canvas qr_canvas(QrPaintState state);

}  // namespace view
