// Canvas helpers of the drawings. Design units: a square of N units centred in the canvas bounds,
// one unit being the shorter side divided by N, so a non-square canvas keeps the figure
// square and centred.
#pragma once

#include <algorithm>
#include <utility>

#include "ui/ui.h"

namespace view {

class DesignGrid {
 public:
  DesignGrid(const ui::Bounds& bounds, float units)
      : centre_(bounds.center()), unit_(std::min(bounds.size.width, bounds.size.height) / units) {}

  float unit() const { return unit_; }
  ui::Point at(float x, float y) const { return {centre_.x + x * unit_, centre_.y + y * unit_}; }

  // A filled rounded rectangle without border, given in units relative to the centre.
  void rect(ui::Window& window, float left, float top, float width, float height, float radius, ui::Rgba colour) const {
    window.paint_quad(ui::PaintQuad{{at(left, top), {width * unit_, height * unit_}},
                                    ui::Corners<float>::all(radius * unit_), colour, {}, {}});
  }

 private:
  ui::Point centre_;
  float unit_;
};

// A canvas filling its box (100 % x 100 %) whose paint is paint(state, bounds, window); the
// canvas keeps the render's state and every paint reads it in place.
template <typename State, typename Paint>
ui::Canvas state_canvas(State state, Paint paint) {
  return ui::canvas([](const ui::Bounds&, ui::Window&, ui::App&) {},
                    [state = std::move(state), paint](const ui::Bounds& bounds, ui::Window& window, ui::App&) {
                      paint(state, bounds, window);
                    })
      .size_full();
}

}  // namespace view
