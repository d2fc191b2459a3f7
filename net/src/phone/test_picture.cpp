#include "net/src/phone/test_picture.h"

#include <algorithm>
#include <array>

namespace phone_sim {

namespace {

struct Yuv {
  uint8_t y, u, v;
};

// 75% colour bars in full-range BT.709, what the encoder's stream says it carries.
constexpr std::array<Yuv, 8> kBars = {{
    {191, 128, 128},  // white
    {177, 32, 137},   // yellow
    {151, 150, 32},   // cyan
    {137, 54, 41},    // green
    {54, 202, 215},   // magenta
    {41, 106, 224},   // red
    {14, 224, 119},   // blue
    {0, 128, 128},    // black
}};

constexpr uint8_t kWhiteLuma = 255;
constexpr uint8_t kBlackLuma = 0;

// Cell edge in pixels: even (whole chroma samples) and large enough to survive a
// low-bit-rate encode, with the row of cells plus a margin fitting the width.
uint32_t cell_size(uint32_t width, uint32_t height) {
  uint32_t cell = std::min(width / (kCounterBits + 4), height / 4);
  return std::max<uint32_t>(2, cell & ~1u);
}

void fill_rect(Picture& p, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, Yuv colour) {
  uint32_t x1 = std::min(p.width, x0 + w);
  uint32_t y1 = std::min(p.height, y0 + h);
  for (uint32_t y = y0; y < y1; ++y) {
    std::fill(p.y.begin() + y * p.width + x0, p.y.begin() + y * p.width + x1, colour.y);
  }
  uint32_t cw = p.width / 2;
  for (uint32_t y = y0 / 2; y < y1 / 2; ++y) {
    std::fill(p.u.begin() + y * cw + x0 / 2, p.u.begin() + y * cw + x1 / 2, colour.u);
    std::fill(p.v.begin() + y * cw + x0 / 2, p.v.begin() + y * cw + x1 / 2, colour.v);
  }
}

}  // namespace

Picture Picture::blank(uint32_t width, uint32_t height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.y.assign(static_cast<size_t>(width) * height, kBlackLuma);
  p.u.assign(static_cast<size_t>(width / 2) * (height / 2), 128);
  p.v.assign(static_cast<size_t>(width / 2) * (height / 2), 128);
  return p;
}

void draw_test_picture(Picture& p, uint64_t frame_number) {
  // Bars: each column takes the colour of the bar it falls in after a shift that grows by
  // one step per frame, so consecutive pictures differ and motion shows.
  const uint32_t bar_width = std::max<uint32_t>(2, (p.width / kBars.size()) & ~1u);
  const uint64_t step = std::max<uint32_t>(2, (p.width / 160) & ~1u);
  const uint64_t shift = (frame_number * step) % (static_cast<uint64_t>(bar_width) * kBars.size());
  std::vector<Yuv> column(p.width);
  for (uint32_t x = 0; x < p.width; ++x) {
    column[x] = kBars[((x + shift) / bar_width) % kBars.size()];
  }
  for (uint32_t y = 0; y < p.height; ++y) {
    uint8_t* row = p.y.data() + static_cast<size_t>(y) * p.width;
    for (uint32_t x = 0; x < p.width; ++x) row[x] = column[x].y;
  }
  const uint32_t cw = p.width / 2;
  for (uint32_t y = 0; y < p.height / 2; ++y) {
    uint8_t* u = p.u.data() + static_cast<size_t>(y) * cw;
    uint8_t* v = p.v.data() + static_cast<size_t>(y) * cw;
    for (uint32_t x = 0; x < cw; ++x) {
      u[x] = column[2 * x].u;
      v[x] = column[2 * x].v;
    }
  }

  // Counter: a grey band with one cell per bit, most significant bit first.
  const uint32_t cell = cell_size(p.width, p.height);
  fill_rect(p, 0, 0, cell * (kCounterBits + 2), cell * 3, {128, 128, 128});
  for (int bit = 0; bit < kCounterBits; ++bit) {
    bool on = (frame_number >> (kCounterBits - 1 - bit)) & 1u;
    fill_rect(p, cell * (1 + bit), cell, cell, cell, {on ? kWhiteLuma : kBlackLuma, 128, 128});
  }
}

std::optional<uint16_t> read_frame_counter(const uint8_t* luma, size_t stride, uint32_t width, uint32_t height) {
  if (width < 2 || height < 2) return std::nullopt;
  const uint32_t cell = cell_size(width, height);
  if (cell * (kCounterBits + 2) > width || cell * 3 > height) return std::nullopt;
  uint16_t value = 0;
  for (int bit = 0; bit < kCounterBits; ++bit) {
    // The middle half of the cell, away from edges that compression smears.
    uint32_t x0 = cell * (1 + bit) + cell / 4;
    uint32_t y0 = cell + cell / 4;
    uint32_t span = std::max<uint32_t>(1, cell / 2);
    uint64_t sum = 0;
    for (uint32_t y = y0; y < y0 + span; ++y) {
      for (uint32_t x = x0; x < x0 + span; ++x) sum += luma[y * stride + x];
    }
    uint64_t mean = sum / (static_cast<uint64_t>(span) * span);
    if (mean > 170) {
      value = static_cast<uint16_t>(value | (1u << (kCounterBits - 1 - bit)));
    } else if (mean >= 80) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace phone_sim
