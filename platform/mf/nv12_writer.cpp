/*
 * Converts a decoded libavcodec frame into NV12 planes that the caller provides. 8-bit 4:2:0
 * input, whether planar YUV420P/YUVJ420P or NV12 itself, is copied row by row, and planar U and V
 * are interleaved into the UV plane. Any other format goes through a libswscale context that the
 * writer caches across calls and frees in its destructor.
 */
#include "platform/mf/nv12_writer.h"

#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace mf_impl {
namespace {

// Copies row_bytes from each of `rows` rows, stepping each side by its own pitch so that padding
// at row ends is neither read nor written.
void copy_plane(const uint8_t* src, int src_pitch, uint8_t* dst, size_t dst_pitch, size_t row_bytes, int rows) {
  for (int row = 0; row < rows; ++row) {
    std::memcpy(dst + static_cast<size_t>(row) * dst_pitch, src + static_cast<ptrdiff_t>(row) * src_pitch, row_bytes);
  }
}

// Writes the U and V of each chroma row side by side. For example, u 0x10 and v 0x80 form the
// 16-bit value 0x8010, stored as the bytes 10 80.
void interleave_chroma(const AVFrame& frame, const Nv12Planes& out, int chroma_width, int chroma_height) {
  for (int row = 0; row < chroma_height; ++row) {
    const uint8_t* u = frame.data[1] + static_cast<ptrdiff_t>(row) * frame.linesize[1];
    const uint8_t* v = frame.data[2] + static_cast<ptrdiff_t>(row) * frame.linesize[2];
    uint8_t* uv = out.uv + static_cast<size_t>(row) * out.uv_pitch;
    // Pairs written as one little-endian 16-bit value each, which the compiler vectorises.
    for (int x = 0; x < chroma_width; ++x) {
      const auto pair = static_cast<uint16_t>(u[x] | (v[x] << 8));
      std::memcpy(uv + 2 * x, &pair, sizeof pair);
    }
  }
}

}  // namespace

Nv12Writer::~Nv12Writer() { sws_freeContext(scaler_); }

bool Nv12Writer::write(const AVFrame& frame, const Nv12Planes& out) {
  const int width = frame.width;
  const int height = frame.height;
  // Rounded up so an odd edge keeps its last chroma sample: a width of 5 gives 3 chroma columns.
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  switch (frame.format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      copy_plane(frame.data[0], frame.linesize[0], out.y, out.y_pitch, static_cast<size_t>(width), height);
      interleave_chroma(frame, out, chroma_width, chroma_height);
      return true;
    case AV_PIX_FMT_NV12:
      copy_plane(frame.data[0], frame.linesize[0], out.y, out.y_pitch, static_cast<size_t>(width), height);
      // NV12 chroma is already interleaved, so each row is two bytes per chroma column.
      copy_plane(frame.data[1], frame.linesize[1], out.uv, out.uv_pitch, static_cast<size_t>(chroma_width) * 2,
                 chroma_height);
      return true;
    default:
      break;
  }
  // Deeper or wider-sampled streams (10-bit, 4:2:2, 4:4:4) are rare from a phone; libswscale
  // converts them.
  scaler_ = sws_getCachedContext(scaler_, width, height, static_cast<AVPixelFormat>(frame.format), width, height,
                                 AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
  // sws_getCachedContext reuses the previous context when the sizes and formats match and replaces
  // it otherwise. It is null here when the conversion cannot be set up.
  if (scaler_ == nullptr) return false;
  uint8_t* planes[4] = {out.y, out.uv, nullptr, nullptr};
  int pitches[4] = {static_cast<int>(out.y_pitch), static_cast<int>(out.uv_pitch), 0, 0};
  // Source and destination sizes match, so the context changes only the pixel format. sws_scale
  // returns the number of output rows written, which must be the full height.
  return sws_scale(scaler_, frame.data, frame.linesize, 0, height, planes, pitches) == height;
}

}  // namespace mf_impl
