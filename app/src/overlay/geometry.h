// The overlay window's geometry: where a placement puts the window inside the work area, how a
// placement is re-framed about an anchor, and how a drag moves or resizes it. Pure arithmetic
// in physical pixels, shared by the overlay tick and the overlay view's handlers.
//
// Terms: the work area is W x H; S = min(W, H); the margin m = 0.018 x S stays free around the
// window; a is the picture's width / height from the aspect table. A placement's size is the
// window's height as a fraction of S (limited by the width that fits); x and y put it inside
// the room the work area leaves, 0 against the left (top) margin, 1 against the right (bottom).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "app/src/settings/preferences.h"

namespace overlay {

using settings::Layout;
using settings::Placement;

struct AspectRow {
  std::string_view label;
  float aspect;  // width / height
};

// Indexed by a placement's ratio; the labels are what the settings panel shows.
inline constexpr std::array<AspectRow, 4> kAspectTable{{
    {"1:1", 1.0f},
    {"4:3", 4.0f / 3.0f},
    {"16:9", 16.0f / 9.0f},
    {"9:16", 0.5625f},
}};

inline constexpr float kMarginFraction = 0.018f;

// The aspect of a ratio index; an index past the table takes its last row.
float aspect(uint64_t ratio);

// A screen rectangle as a window takes it.
struct WindowRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const WindowRect&) const = default;
};

// x and y of the placement with its layout's pin applied (Left x 0, Right x 1, Top y 0,
// Bottom y 1); the placement itself is left as it is.
struct Position {
  float x;
  float y;
};
Position pinned_position(const Placement& placement);

// The window's height and width for a size value: h = min(size x S, (W - 2m) / a), w = a x h.
struct Extent {
  float width;
  float height;
};
Extent window_extent(float size, uint64_t ratio, float W, float H);

// The rectangle a placement gives the window inside a work area at (left, top) of W x H:
// position and size each rounded to the nearest integer, halves away from zero, saturating.
WindowRect window_rect(const Placement& placement, int32_t left, int32_t top, float W, float H);

// Re-frames `placement` to the new size `size` (clamped to [0.14, 0.48]) so that the anchor
// point (ax, ay), a fraction of the window's width and height, keeps its place on the screen
// as far as the work area allows. The result keeps the ratio and has layout Bubble.
Placement frame(Placement placement, float W, float H, float size, float ax, float ay);

// A move drag: `start` shifted by the cursor's travel (dx, dy); layout Bubble.
Placement moved(const Placement& start, float W, float H, int32_t dx, int32_t dy);

// A resize drag from the flagged edges (-1 left/top, +1 right/bottom, 0 none; at least one
// set): the opposite edge or corner stays put.
Placement resized(const Placement& start, float W, float H, int32_t dx, int32_t dy, int8_t edge_x, int8_t edge_y);

// The diameter of the window region's corner ellipse: min(48 x scale, w, h), truncated.
int32_t corner_diameter(float scale, float width, float height);

// Nearest integer, halves away from zero, saturating at the 32-bit bounds; NaN gives 0.
int32_t round_saturating(float value);

}  // namespace overlay
