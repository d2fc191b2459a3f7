// Scaling a B8G8R8A8 picture once into the device pixels where it is shown, so that the
// renderer draws it without resampling it again.
//
// The picture is stretched over a rectangle with fractional edges; the output covers a
// rectangle of whole pixels. Where the picture shrinks, each output pixel averages the area
// of the picture it covers; where it grows, it is interpolated bilinearly. An output pixel
// that the stretched picture covers only in part carries that coverage in its alpha, so the
// picture keeps its fractional edges without a second pass.
//
// Fixed-point throughout: weights of each axis sum to 256, the vertical pass keeps 8 bits of
// fraction in 16-bit values, and every source row is read once per output row that needs it.
// SSE2 where the compiler targets it, the same arithmetic in plain code elsewhere.
// Plain data and no threads: any thread may call it with its own scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/geometry.h"

namespace ui {

// Pixels in memory: B, G, R, A bytes each, rows `pitch` bytes apart.
struct BgraPicture {
  const uint8_t* pixels = nullptr;
  size_t pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A rectangle of whole device pixels.
struct PixelRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The smallest rectangle of whole pixels that holds `bounds`.
PixelRect enclosing_pixels(const Bounds& bounds);

// Buffers that a scaling reuses, so that it allocates nothing once warmed up.
struct ScaleScratch {
  struct Axis {
    std::vector<uint32_t> first;     // per output pixel: its first source pixel
    std::vector<uint32_t> count;     // per output pixel: how many source pixels it reads
    std::vector<uint16_t> weights;   // `stride` per output pixel, summing to 256
    std::vector<uint16_t> coverage;  // per output pixel: 0..256, how much of it the picture covers
    uint32_t stride = 0;
  };
  Axis x;
  Axis y;
  std::vector<uint32_t> pairs;          // horizontal weights, two to a word
  std::vector<uint32_t> offsets;        // per output pixel: where its run starts in `row`
  std::vector<uint16_t> row;            // one vertically blended row, 8 bits of fraction
  std::vector<const uint8_t*> sources;  // the source rows of one output row
};

// Writes the pixels of `target` (rows packed, `target.width` pixels each) of `picture`
// stretched over `bounds`, premultiplied by their alpha and coverage. `out` is resized.
void scale_picture(const BgraPicture& picture, const Bounds& bounds, const PixelRect& target, ScaleScratch& scratch,
                   std::vector<uint32_t>& out);

}  // namespace ui
