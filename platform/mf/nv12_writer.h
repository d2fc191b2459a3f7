// Writes a decoded libavcodec picture as NV12: a full-size luma plane and an interleaved,
// half-size chroma plane.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

struct SwsContext;

namespace mf_impl {

struct Nv12Planes {
  uint8_t* y;
  size_t y_pitch;
  uint8_t* uv;
  size_t uv_pitch;
};

class Nv12Writer {
 public:
  Nv12Writer() = default;
  ~Nv12Writer();
  Nv12Writer(const Nv12Writer&) = delete;
  Nv12Writer& operator=(const Nv12Writer&) = delete;

  // Writes the picture's frame->width x frame->height pixels into `out`, whose planes hold at
  // least that many rows (luma) and half as many, rounded up (chroma). 8-bit 4:2:0 pictures
  // are copied directly; other formats go through libswscale. False when the format cannot
  // be converted.
  bool write(const AVFrame& frame, const Nv12Planes& out);

 private:
  SwsContext* scaler_ = nullptr;
};

}  // namespace mf_impl
