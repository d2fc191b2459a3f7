// libavcodec behind the decoder transform: access units in, decoded pictures out.
//
// Used by one transform at a time, on whichever thread calls the transform. Decoding runs
// with AV_CODEC_FLAG_LOW_DELAY and slice threads only: frame threads would hold back one
// picture per thread, which a live stream cannot afford. Pictures of 8-bit 4:2:0 are decoded
// into blocks of large pages (base/large_pages.h), kept for the next pictures, so that the
// first pictures of a stream do not wait on thousands of page faults.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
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
  // libavcodec's get_buffer2.
  static int get_picture(AVCodecContext* context, AVFrame* frame, int flags);

  AVCodecContext* context_;
  AVPacket* packet_;
  // Picture blocks of `block_size_` bytes; replaced when the pictures' size changes, and freed
  // once the last picture of it is released, which may be after the decoder.
  AVBufferPool* pictures_ = nullptr;
  size_t block_size_ = 0;
};

}  // namespace mf_impl
