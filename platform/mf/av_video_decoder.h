// libavcodec behind the decoder transform: access units in, decoded pictures out.
//
// Used by one transform at a time, on whichever thread calls the transform. Decoding runs
// with AV_CODEC_FLAG_LOW_DELAY and slice threads only: frame threads would hold back one
// picture per thread, which a live stream cannot afford.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace mf_impl {

struct AvFrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;

enum class AvCodec { H264, Hevc };

class AvVideoDecoder {
 public:
  // Null when libavcodec has no such decoder or cannot open it.
  static std::unique_ptr<AvVideoDecoder> open(AvCodec codec);
  ~AvVideoDecoder();
  AvVideoDecoder(const AvVideoDecoder&) = delete;
  AvVideoDecoder& operator=(const AvVideoDecoder&) = delete;

  // Decodes one access unit and appends every picture that became ready to `ready`.
  // `pts` and `duration` come back on the pictures (AV_NOPTS_VALUE and 0 when unknown).
  // Returns 0 or a negative AVERROR.
  int decode(std::span<const uint8_t> data, int64_t pts, int64_t duration, std::deque<AvFramePtr>& ready);

  // Hands out the pictures still held back, then makes the decoder ready for new input.
  int drain(std::deque<AvFramePtr>& ready);

  // Forgets every held picture and reference; the next picture must decode on its own.
  void flush();

 private:
  explicit AvVideoDecoder(AVCodecContext* context);
  int receive_all(std::deque<AvFramePtr>& ready);

  AVCodecContext* context_;
  AVPacket* packet_;
};

}  // namespace mf_impl
