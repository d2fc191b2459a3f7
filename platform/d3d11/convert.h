// The pixel work of the video processor and the clears: NV12 or BGRA in, BGRA out, bilinear
// stretch from a source rectangle to a destination rectangle, mirror, and rectangle fills.
//
// Fixed-point throughout: horizontally scaled rows are kept as 16-bit values with 8 bits of
// fraction, each source row is scaled once and reused by the output rows that need it, and
// the vertical blend and colour conversion run in one pass per output row.
//
// Reads may run up to 64 bytes past the last pixel of a source row; every row pitch of the
// stand-in leaves that much room (see `row_pitch`). Sources in memory of others (a decoder's
// pictures) say they have no such room, and their rows are read through a padded copy where
// it matters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace d3d11::convert {

// Bytes of padding every row carries beyond its pixels, at least.
inline constexpr uint32_t kRowSlack = 64;

// The row pitch of a plane whose rows hold `row_bytes`: wider than the row, a multiple of 256.
constexpr uint32_t row_pitch(uint32_t row_bytes) { return (row_bytes + kRowSlack + 255) / 256 * 256; }

struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
};

enum class Matrix { Bt601, Bt709 };
enum class Range { Full, Studio };

struct Source {
  bool nv12 = false;
  const uint8_t* plane0 = nullptr;  // luma, or BGRA pixels
  const uint8_t* plane1 = nullptr;  // interleaved chroma (NV12), or U alone when `plane2` is set
  const uint8_t* plane2 = nullptr;  // V, when the chroma comes in two planes (4:2:0 planar)
  size_t pitch = 0;                 // of plane 0
  size_t chroma_pitch = 0;          // of planes 1 and 2
  bool padded_rows = true;          // rows carry `kRowSlack` readable bytes past their pixels
  uint32_t width = 0;               // of the whole subresource
  uint32_t height = 0;
  Rect rect;  // the part to read, inside the subresource (even edges are not required)
  Matrix matrix = Matrix::Bt709;
  Range yuv_range = Range::Full;  // NV12 only
  Range rgb_range = Range::Full;  // BGRA only
};

struct Target {
  uint8_t* pixels = nullptr;  // BGRA
  size_t pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  Rect rect;  // where the source lands; may reach outside the target, which clips it
  Range rgb_range = Range::Full;
  bool flip_horizontal = false;
  bool flip_vertical = false;
};

// Reusable buffers of one processor, so a blit allocates nothing once warmed up. They also
// keep the sampling tables of the last blit that scaled or converted, which the next blit of
// the same geometry uses again instead of computing them anew.
struct Scratch {
  std::vector<uint8_t> bytes;
  std::array<int64_t, 24> geometry{};  // what the tables in `bytes` were made for
  bool tables = false;                 // `bytes` holds the tables of `geometry`
  bool luma_direct = false;
  int chroma_kernel = 0;
  bool paired = false;                 // BGRA: the pair tables in `bytes` apply
};

// Draws `source.rect` stretched over `target.rect` (clipped to the target).
void scale_convert(const Source& source, const Target& target, Scratch& scratch);

// Fills the part of `rect` inside the plane with one 32-bit BGRA value.
void fill_bgra(uint8_t* pixels, size_t pitch, uint32_t width, uint32_t height, Rect rect, uint32_t bgra);

// BGRA value of an RGBA colour with components 0..1 (rounded, clamped).
uint32_t bgra_from_float(const float rgba[4]);

// Luma and chroma bytes of an RGBA colour (BT.709, full range), for clearing NV12.
struct YuvBytes {
  uint8_t y;
  uint8_t u;
  uint8_t v;
};
YuvBytes nv12_from_float(const float rgba[4]);

}  // namespace d3d11::convert
