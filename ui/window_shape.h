// What the windows need of X itself: a window's shape cut in device pixels (the rounded
// rectangle of a window region as the rows of pixels it covers, installed as the X window's
// bounding shape), and whether a compositing manager runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ui::detail {

// A band of the shape: the pixels x..x+width-1 of the rows y..y+height-1.
struct ShapeBand {
  int x;
  int y;
  int width;
  int height;
  bool operator==(const ShapeBand&) const = default;
};

// The pixels of a `width` x `height` rectangle whose corners are quarter ellipses of
// `ellipse_width` x `ellipse_height` (twice their radii), as bands from top to bottom; rows
// with the same span share a band. A pixel belongs to the shape when its centre does.
std::vector<ShapeBand> round_rect_bands(int width, int height, int ellipse_width, int ellipse_height);

// How much of each pixel of the top-left corner of the same rounded rectangle it covers, 0 to
// 255, row by row: `width` x `height` pixels, the corner's radii rounded up. The other corners
// mirror it. Used where the window's alpha can cut the corners smoothly instead of the shape.
struct CornerCoverage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> alpha;
  uint8_t at(int x, int y) const { return alpha[static_cast<size_t>(y) * width + x]; }
};
CornerCoverage round_rect_corner(int width, int height, int ellipse_width, int ellipse_height);

// Makes `bands`, offset by (x, y), the bounding shape of the X window `window` on the
// application's own connection. False when the application does not run on X. With
// `input_only` the bands only take the pointer (the window shows whole) and the bounding
// shape is cleared.
bool set_x11_shape(uint64_t window, int x, int y, const std::vector<ShapeBand>& bands, bool input_only = false);

// Gives the X window `window` back its whole rectangle, to show and to take the pointer.
void clear_x11_shape(uint64_t window);

// Whether a compositing manager owns the application's X screen now; false off X.
bool x11_compositing();

}  // namespace ui::detail
