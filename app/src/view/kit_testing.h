// Test support of the view kit: a canvas paint run in an offscreen window with the primitives
// it put into the scene (device pixels), so tests can check a drawing's shapes; and the QR
// paint state of a text, encoded as the shell encodes the pairing address.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <qrcodegen.hpp>

#include "app/src/view/qr_paint.h"
#include "ui/testing/test_app.h"

namespace view::testing {

struct Painted {
  std::vector<ui::QuadPrimitive> quads;
  std::vector<ui::PathPrimitive> paths;
};

// Paints `paint` on a canvas of `canvas` (logical pixels, at its origin inside a window of
// `window_size`) at `scale`.
inline Painted paint_on_canvas(ui::Bounds canvas, ui::Size window_size, float scale,
                               std::function<void(const ui::Bounds&, ui::Window&)> paint) {
  Painted out;
  auto tw = ui::testing::open_test_window(window_size, scale, [&](ui::Window&, auto&) {
    return ui::into_element(ui::div().size_full().child(
        ui::canvas([](const ui::Bounds&, ui::Window&, ui::App&) {},
                   [&](const ui::Bounds& b, ui::Window& w, ui::App&) {
                     const size_t quads = w.scene().quads().size();
                     const size_t paths = w.scene().paths().size();
                     paint(b, w);
                     out.quads.assign(w.scene().quads().begin() + static_cast<long>(quads), w.scene().quads().end());
                     out.paths.assign(w.scene().paths().begin() + static_cast<long>(paths), w.scene().paths().end());
                   })
            .absolute()
            .left(canvas.origin.x)
            .top(canvas.origin.y)
            .w(canvas.size.width)
            .h(canvas.size.height)));
  });
  (void)tw.window().draw();
  tw.close();
  ui::testing::app().run_until_idle();
  return out;
}

// Error-correction level M, the smallest version that holds `text`; modules sized for `scale`.
inline QrPaintState encode_qr(const std::string& text, float scale) {
  const auto qr = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  QrPaintState s;
  s.width = static_cast<size_t>(qr.getSize());
  s.module_px = qr_module_px(s.width, scale);
  for (int y = 0; y < qr.getSize(); ++y) {
    for (int x = 0; x < qr.getSize(); ++x) s.modules.push_back(qr.getModule(x, y) ? 1 : 0);
  }
  return s;
}

}  // namespace view::testing
