/*
 * Wraps one libavcodec H.264 or HEVC decoding context. open sets up low-delay, slice-threaded
 * decoding and installs get_picture as the picture allocator. decode copies each access unit into
 * a reused packet and collects every picture that comes out; drain and flush end or reset the
 * stream. For 8-bit 4:2:0 pictures, get_picture places all three planes in one block taken from a
 * pool of large-page mappings, and rebuilds the pool when the block size changes; other formats
 * use libavcodec's own allocator.
 */
#include "platform/mf/av_video_decoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

#include "base/large_pages.h"

namespace mf_impl {
namespace {

// Pitches and plane starts are multiples of this, more than libavcodec asks for; each plane
// is followed by this many bytes more, which its vector code may read past a row's end.
constexpr size_t kPlaneAlign = 64;
constexpr size_t kPlaneSlack = 128;

// Rounds up to a multiple: aligned(1920, 128) is 1920, and aligned(1921, 128) is (1921 + 127) /
// 128 * 128 = 2048.
size_t aligned(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The mapping size travels in the buffer's opaque pointer because unmap_large_block needs it back.
void unmap_picture(void* opaque, uint8_t* data) { base::unmap_large_block(data, reinterpret_cast<uintptr_t>(opaque)); }

AVBufferRef* map_picture(void* /*opaque*/, size_t size) {
  uint8_t* block = base::map_large_block(size);
  if (block == nullptr) return nullptr;
  AVBufferRef* buffer = av_buffer_create(block, size, unmap_picture, reinterpret_cast<void*>(size), 0);
  // No buffer owns the block yet, so it is unmapped here when wrapping fails.
  if (buffer == nullptr) base::unmap_large_block(block, size);
  return buffer;
}

}  // namespace

std::unique_ptr<AvVideoDecoder> AvVideoDecoder::open(AvCodec codec) {
  // Any codec other than Hevc selects H.264.
  const AVCodec* decoder = avcodec_find_decoder(codec == AvCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (decoder == nullptr) return nullptr;
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  if (context == nullptr) return nullptr;
  // Owned from here on, so the return below frees the context through the destructor if opening
  // fails.
  std::unique_ptr<AvVideoDecoder> made(new AvVideoDecoder(context));
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_type = FF_THREAD_SLICE;
  // Zero lets libavcodec choose the number of slice threads.
  context->thread_count = 0;
  // get_picture recovers the decoder from opaque, so the context must not outlive this object.
  context->opaque = made.get();
  context->get_buffer2 = &AvVideoDecoder::get_picture;
  if (avcodec_open2(context, decoder, nullptr) < 0) return nullptr;
  return made;
}

AvVideoDecoder::AvVideoDecoder(AVCodecContext* context) : context_(context), packet_(av_packet_alloc()) {}

AvVideoDecoder::~AvVideoDecoder() {
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
  av_buffer_pool_uninit(&pictures_);
}

int AvVideoDecoder::get_picture(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* self = static_cast<AvVideoDecoder*>(context->opaque);
  if ((frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) ||
      (context->codec->capabilities & AV_CODEC_CAP_DR1) == 0) {
    // Only 8-bit 4:2:0 pictures from decoders that accept custom buffers (DR1) use the pool;
    // everything else gets libavcodec's default buffers.
    return avcodec_default_get_buffer2(context, frame, flags);
  }
  int width = frame->width;
  int height = frame->height;
  int alignment[AV_NUM_DATA_POINTERS] = {};
  // Pads width and height as the codec requires and reports the stride alignment it needs for each
  // plane.
  avcodec_align_dimensions2(context, &width, &height, alignment);
  for (int a : alignment) {
    // Each reported alignment must divide kPlaneAlign (64) for the pitches below to satisfy it. A
    // zero counts as 1; a negative or non-dividing value falls back to the default allocator.
    if (a < 0 || kPlaneAlign % static_cast<size_t>(std::max(a, 1)) != 0) {
      return avcodec_default_get_buffer2(context, frame, flags);
    }
  }
  // Chroma pitch half the luma pitch, both multiples of kPlaneAlign.
  const size_t luma_pitch = aligned(static_cast<size_t>(width), 2 * kPlaneAlign);
  const size_t chroma_pitch = luma_pitch / 2;
  const size_t luma_bytes = luma_pitch * static_cast<size_t>(height);
  // (height + 1) / 2 rounds up, so an odd height still gets a chroma row for its last luma row.
  const size_t chroma_bytes = chroma_pitch * ((static_cast<size_t>(height) + 1) / 2);
  // Each plane starts past the previous plane and its slack, rounded up to 64.
  const size_t u_offset = aligned(luma_bytes + kPlaneSlack, kPlaneAlign);
  const size_t v_offset = aligned(u_offset + chroma_bytes + kPlaneSlack, kPlaneAlign);
  // For a padded 1920x1088 picture: luma pitch 1920 and chroma pitch 960; luma_bytes 2088960;
  // chroma_bytes 960 * 544 = 522240; u_offset 2089088; v_offset 2611456; block 3133824.
  const size_t block = v_offset + chroma_bytes + kPlaneSlack;
  // On a size change, uninit releases this decoder's hold on the old pool; libavcodec frees it
  // once its last picture is released.
  if (self->pictures_ == nullptr || self->block_size_ != block) {
    av_buffer_pool_uninit(&self->pictures_);
    self->pictures_ = av_buffer_pool_init2(block, nullptr, map_picture, nullptr);
    // If this fails, pictures_ stays null, so the next call tries to build the pool again.
    if (self->pictures_ == nullptr) return AVERROR(ENOMEM);
    self->block_size_ = block;
  }
  frame->buf[0] = av_buffer_pool_get(self->pictures_);
  if (frame->buf[0] == nullptr) return AVERROR(ENOMEM);
  uint8_t* memory = frame->buf[0]->data;
  frame->data[0] = memory;
  frame->data[1] = memory + u_offset;
  frame->data[2] = memory + v_offset;
  frame->linesize[0] = static_cast<int>(luma_pitch);
  frame->linesize[1] = static_cast<int>(chroma_pitch);
  frame->linesize[2] = static_cast<int>(chroma_pitch);
  // Planar formats need extended_data to point at data.
  frame->extended_data = frame->data;
  return 0;
}

int AvVideoDecoder::decode(std::span<const uint8_t> data, int64_t pts, int64_t duration,
                           std::deque<AvFramePtr>& ready) {
  if (packet_ == nullptr) return AVERROR(ENOMEM);
  if (data.empty()) return 0;  // an empty packet would mean end of stream to libavcodec
  // av_new_packet takes an int size and adds padding to it, so a larger unit would overflow.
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
    // The packet still holds the unit, so it is sent again unchanged.
    if (rc >= 0) rc = avcodec_send_packet(context_, packet_);
  }
  // Unreferenced only after both send attempts, leaving the packet empty for the next decode.
  av_packet_unref(packet_);
  if (rc < 0) return rc;
  // Pictures are collected after every packet, so with low delay a picture reaches ready without
  // waiting for the next unit.
  return receive_all(ready);
}

int AvVideoDecoder::drain(std::deque<AvFramePtr>& ready) {
  // A null packet starts draining; AVERROR_EOF means draining had already started, which is not
  // treated as a failure.
  int rc = avcodec_send_packet(context_, nullptr);
  if (rc < 0 && rc != AVERROR_EOF) return rc;
  rc = receive_all(ready);
  // After end of stream libavcodec takes no input until it is flushed; the held pictures are
  // all out by now, so the flush loses nothing.
  avcodec_flush_buffers(context_);
  return rc;
}

// Unlike drain, this drops the held pictures instead of handing them out.
void AvVideoDecoder::flush() { avcodec_flush_buffers(context_); }

int AvVideoDecoder::receive_all(std::deque<AvFramePtr>& ready) {
  for (;;) {
    // Each attempt gets a fresh frame, so pictures already in ready keep their buffers; the last
    // frame, which got no picture, is freed on return.
    AvFramePtr frame(av_frame_alloc());
    if (!frame) return AVERROR(ENOMEM);
    int rc = avcodec_receive_frame(context_, frame.get());
    // EAGAIN means more input is needed and EOF means draining has finished; both end the loop
    // with success.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    ready.push_back(std::move(frame));
  }
}

}  // namespace mf_impl
