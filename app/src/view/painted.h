// Test support: runs a canvas paint in an offscreen window and keeps the primitives it put
// into the scene (device pixels), so tests can check a drawing's shapes.
#pragma once

#include <functional>
#include <vector>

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

}  // namespace view::testing
