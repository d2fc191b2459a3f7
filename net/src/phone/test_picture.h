// The moving test picture the test phone streams: colour bars that slide one step per
// frame, with the frame number drawn as a row of 16 black or white cells near the top-left
// corner so that whoever decodes the stream can tell which frame it sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace phone_sim {

// An 8-bit 4:2:0 picture with tightly packed planes (strides width, width/2, width/2), in
// full-range BT.709.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> y;
  std::vector<uint8_t> u;
  std::vector<uint8_t> v;

  // Width and height must be even and non-zero.
  static Picture blank(uint32_t width, uint32_t height);
};

// Bits of the frame number the counter cells carry (the low 16).
constexpr int kCounterBits = 16;

// Draws the picture of frame `frame_number` into `picture`, replacing all of it.
void draw_test_picture(Picture& picture, uint64_t frame_number);

// Reads the counter cells back from a decoded luma plane of the same size. None when the
// cells are not clearly black or white (not a test picture, or too damaged).
std::optional<uint16_t> read_frame_counter(const uint8_t* luma, size_t stride, uint32_t width, uint32_t height);

}  // namespace phone_sim
