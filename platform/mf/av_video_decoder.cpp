#include "platform/mf/av_video_decoder.h"

#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace mf_impl {

std::unique_ptr<AvVideoDecoder> AvVideoDecoder::open(AvCodec codec) {
  const AVCodec* decoder = avcodec_find_decoder(codec == AvCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (decoder == nullptr) return nullptr;
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  if (context == nullptr) return nullptr;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = 0;
  if (avcodec_open2(context, decoder, nullptr) < 0) {
    avcodec_free_context(&context);
    return nullptr;
  }
  return std::unique_ptr<AvVideoDecoder>(new AvVideoDecoder(context));
}

AvVideoDecoder::AvVideoDecoder(AVCodecContext* context) : context_(context), packet_(av_packet_alloc()) {}

AvVideoDecoder::~AvVideoDecoder() {
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

int AvVideoDecoder::decode(std::span<const uint8_t> data, int64_t pts, int64_t duration,
                           std::deque<AvFramePtr>& ready) {
  if (packet_ == nullptr) return AVERROR(ENOMEM);
  if (data.empty()) return 0;  // an empty packet would mean end of stream to libavcodec
  if (data.size() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return AVERROR(EINVAL);
  int rc = av_new_packet(packet_, static_cast<int>(data.size()));
  if (rc < 0) return rc;
  std::memcpy(packet_->data, data.data(), data.size());
  packet_->pts = pts;
  packet_->dts = AV_NOPTS_VALUE;
  packet_->duration = duration;
  rc = avcodec_send_packet(context_, packet_);
  if (rc == AVERROR(EAGAIN)) {
    // Only happens when pictures were left unread; collect them and try once more.
    rc = receive_all(ready);
    if (rc >= 0) rc = avcodec_send_packet(context_, packet_);
  }
  av_packet_unref(packet_);
  if (rc < 0) return rc;
  return receive_all(ready);
}

int AvVideoDecoder::drain(std::deque<AvFramePtr>& ready) {
  int rc = avcodec_send_packet(context_, nullptr);
  if (rc < 0 && rc != AVERROR_EOF) return rc;
  rc = receive_all(ready);
  // After end of stream libavcodec takes no input until it is flushed; the held pictures are
  // all out by now, so the flush loses nothing.
  avcodec_flush_buffers(context_);
  return rc;
}

void AvVideoDecoder::flush() { avcodec_flush_buffers(context_); }

int AvVideoDecoder::receive_all(std::deque<AvFramePtr>& ready) {
  for (;;) {
    AvFramePtr frame(av_frame_alloc());
    if (!frame) return AVERROR(ENOMEM);
    int rc = avcodec_receive_frame(context_, frame.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    ready.push_back(std::move(frame));
  }
}

}  // namespace mf_impl
