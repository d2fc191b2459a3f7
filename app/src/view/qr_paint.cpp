/*
 * Chooses how many whole device pixels one QR module takes, and derives the frame's logical side
 * from that. It paints the dark modules as one quad per horizontal run, on device-pixel
 * boundaries. `paint_qr` uses `state.module_px` as given, so callers set it from `qr_module_px`
 * for the same width and scale.
 */
#include "app/src/view/qr_paint.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/src/view/drawing.h"

namespace view {

namespace {

constexpr ui::Rgba kDark = ui::rgb(0x131711);
constexpr float kTargetSide = 164;
constexpr float kQuietModules = 8;  // four on each side
// The card's body is 186 high: a taller frame runs under the header row and past the
// island's bottom margin (a 57-module code at scale 1 would round to 195).
constexpr float kMaxSide = 186;

}  // namespace

float qr_module_px(size_t n, float scale) {
  const float modules = static_cast<float>(n) + kQuietModules;
  // Rounding aims at 164 and the floor keeps the frame within 186. For n = 57 at scale 1 there are
  // 65 modules: 164/65 = 2.52 rounds to 3, but 186/65 = 2.86 floors to 2, so the module is 2 px
  // and the side 130.
  const float raw = std::min(std::round(kTargetSide * scale / modules), std::floor(kMaxSide * scale / modules));
  // A NaN scale, or one so small that nothing rounds to a pixel, still gives 1.
  if (std::isnan(raw) || raw < 1) return 1;
  return raw;
}

float qr_side(size_t n, float scale) {
  return qr_module_px(n, scale) * (static_cast<float>(n) + kQuietModules) / scale;
}

void paint_qr(const QrPaintState& state, const ui::Bounds& bounds, ui::Window& window) {
  const size_t n = state.width;
  // A zero width or a buffer shorter than width × width paints nothing.
  if (n == 0 || state.modules.size() < n * n) return;
  const float c = window.scale_factor();
  const float d = state.module_px;
  const float grid = static_cast<float>(n) * d;
  // The centre in device pixels less half the grid, rounded, so every module edge lands on a whole
  // device pixel; each quad is divided back by `c` into logical pixels.
  const float x0 = std::round((bounds.origin.x + bounds.size.width / 2) * c - grid / 2);
  const float y0 = std::round((bounds.origin.y + bounds.size.height / 2) * c - grid / 2);
  for (size_t r = 0; r < n; ++r) {
    const uint8_t* row = state.modules.data() + r * n;
    size_t l = 0;
    while (l < n) {
      if (row[l] == 0) {
        ++l;
        continue;
      }
      // Extends over adjacent dark modules so that one quad covers the whole run.
      size_t i = l + 1;
      while (i < n && row[i] != 0) ++i;
      const float left = static_cast<float>(l) * d + x0;
      const float top = static_cast<float>(r) * d + y0;
      window.paint_quad(ui::PaintQuad{{{left / c, top / c}, {static_cast<float>(i - l) * d / c, d / c}}, {}, kDark, {}, {}});
      l = i;
    }
  }
}

ui::Canvas qr_canvas(QrPaintState state) { return state_canvas(std::move(state), paint_qr); }

}  // namespace view
