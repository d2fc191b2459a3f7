/*
 * Encodes test pictures through FFmpeg's libx264 or libx265 encoders. `encode_stream` opens an
 * encoder from the settings and hands each YUV 4:2:0 frame to a `Painter`. It sends each frame and
 * drains the packets that are ready, then flushes the encoder and drains again. It fails unless
 * exactly one packet comes out per picture. `encode_solid_pictures` and `paint_moving_pattern`
 * supply the painting, and the deleters free every FFmpeg object on each early return.
 */
#include "platform/mf/test_stream.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace mf_testing {
namespace {

// FFmpeg's free functions take a pointer to the pointer; these deleters let `unique_ptr` call
// them.
struct ContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Turns an FFmpeg error code into "what: text", for example "open encoder: Invalid argument".
base::Error av_error(const char* what, int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return base::Error(fmt::format("{}: {}", what, text));
}

// Drains every packet the encoder has ready. EAGAIN (it wants more input) and EOF (after the
// flush) both end the drain without error. Each packet is copied out and then unreferenced so the
// same packet can be reused.
base::Result<void> collect(AVCodecContext* context, AVPacket* packet, std::vector<EncodedPicture>& out) {
  for (;;) {
    int rc = avcodec_receive_packet(context, packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return base::fail(av_error("receive packet", rc));
    EncodedPicture picture;
    picture.data.assign(packet->data, packet->data + packet->size);
    picture.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    out.push_back(std::move(picture));
    av_packet_unref(packet);
  }
}

}  // namespace

base::Result<std::vector<EncodedPicture>> encode_stream(const StreamSettings& settings, int count,
                                                        const Painter& paint) {
  // Process-wide: FFmpeg logs nothing below errors from here on.
  av_log_set_level(AV_LOG_ERROR);
  const char* name = settings.codec == StreamCodec::Hevc ? "libx265" : "libx264";
  const AVCodec* encoder = avcodec_find_encoder_by_name(name);
  if (encoder == nullptr) return base::fail(fmt::format("no {} encoder", name));
  std::unique_ptr<AVCodecContext, ContextFree> context(avcodec_alloc_context3(encoder));
  if (!context) return base::fail("encoder context");
  context->width = settings.width;
  context->height = settings.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  // With a time base of 1/fps, a pts equal to the picture index counts pictures; at 30 fps, pts 45
  // falls at 1.5 s.
  context->time_base = {1, settings.fps};
  context->framerate = {settings.fps, 1};
  context->gop_size = settings.keyframe_interval;
  context->max_b_frames = settings.b_frames;
  context->thread_count = 1;
  // With 0 the bit rate stays unset and the encoder keeps its own rate control.
  if (settings.bitrate > 0) context->bit_rate = settings.bitrate;
  context->color_range = settings.range;
  context->colorspace = settings.matrix;
  av_opt_set(context->priv_data, "preset", settings.preset, 0);
  // Zero latency turns B-frames off; a stream that asks for them gets the plain tuning.
  if (settings.b_frames == 0) av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  // repeat-headers=1 puts the parameter sets in band, and bframes passes the B-frame count to the
  // library directly; with 0 the string is "repeat-headers=1:bframes=0".
  const std::string params = fmt::format("repeat-headers=1:bframes={}", settings.b_frames);
  if (settings.codec == StreamCodec::Hevc) {
    // x265 also gets its own log level, because it does not log through av_log.
    av_opt_set(context->priv_data, "x265-params", ("log-level=error:" + params).c_str(), 0);
  } else {
    av_opt_set(context->priv_data, "x264-params", params.c_str(), 0);
  }
  int rc = avcodec_open2(context.get(), encoder, nullptr);
  if (rc < 0) return base::fail(av_error("open encoder", rc));

  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!frame || !packet) return base::fail("encoder buffers");
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = settings.width;
  frame->height = settings.height;
  // Alignment 0 lets FFmpeg choose, so `linesize` may exceed the width; painters must step rows by
  // `linesize`.
  rc = av_frame_get_buffer(frame.get(), 0);
  if (rc < 0) return base::fail(av_error("frame buffer", rc));

  std::vector<EncodedPicture> out;
  for (int index = 0; index < count; ++index) {
    // The encoder may still hold a reference to the last picture's buffers; this copies them if
    // they are shared, so painting cannot change a picture that is still in flight.
    rc = av_frame_make_writable(frame.get());
    if (rc < 0) return base::fail(av_error("frame buffer", rc));
    paint(index, *frame);
    frame->pts = index;
    rc = avcodec_send_frame(context.get(), frame.get());
    if (rc < 0) return base::fail(av_error("send frame", rc));
    TRY(collect(context.get(), packet.get(), out));
  }
  // A null frame starts draining, so the following `collect` reads until EOF.
  rc = avcodec_send_frame(context.get(), nullptr);
  if (rc < 0) return base::fail(av_error("flush encoder", rc));
  TRY(collect(context.get(), packet.get(), out));
  // Packets can lag behind their frames, so the count is checked only after the flush.
  if (out.size() != static_cast<size_t>(count)) {
    return base::fail(fmt::format("encoder gave {} pictures for {}", out.size(), count));
  }
  return out;
}

base::Result<std::vector<EncodedPicture>> encode_solid_pictures(const StreamSettings& settings,
                                                                const std::vector<Yuv>& colours) {
  // `colours` is captured by reference; the painter runs only inside `encode_stream`.
  return encode_stream(settings, static_cast<int>(colours.size()), [&](int index, AVFrame& frame) {
    const Yuv colour = colours[static_cast<size_t>(index)];
    // Luma fills `width` bytes of every row. Chroma planes are half size, rounded up: a 641×361
    // frame has 321×181 chroma samples.
    for (int row = 0; row < frame.height; ++row) std::memset(frame.data[0] + row * frame.linesize[0], colour.y, frame.width);
    for (int row = 0; row < (frame.height + 1) / 2; ++row) {
      std::memset(frame.data[1] + row * frame.linesize[1], colour.u, (frame.width + 1) / 2);
      std::memset(frame.data[2] + row * frame.linesize[2], colour.v, (frame.width + 1) / 2);
    }
  });
}

void paint_moving_pattern(int index, AVFrame& frame) {
  // The noise seed differs for each picture, so the detail changes from picture to picture.
  uint32_t noise = 0x9E3779B9u * static_cast<uint32_t>(index + 1);
  for (int row = 0; row < frame.height; ++row) {
    uint8_t* y = frame.data[0] + row * frame.linesize[0];
    for (int x = 0; x < frame.width; ++x) {
      // A linear congruential step; bits 28 to 30 of the state add 0 to 7 of noise to the XOR
      // pattern. The pattern moves 4 columns and 2 rows per picture, and the sum wraps to 8 bits.
      noise = noise * 1664525u + 1013904223u;
      y[x] = static_cast<uint8_t>(((x + 4 * index) ^ (row + 2 * index)) + ((noise >> 28) & 0x7));
    }
  }
  for (int row = 0; row < (frame.height + 1) / 2; ++row) {
    uint8_t* u = frame.data[1] + row * frame.linesize[1];
    uint8_t* v = frame.data[2] + row * frame.linesize[2];
    for (int x = 0; x < (frame.width + 1) / 2; ++x) {
      // Chroma stays within 64 to 191.
      u[x] = static_cast<uint8_t>(64 + ((x + index) & 127));
      v[x] = static_cast<uint8_t>(64 + ((row + index) & 127));
    }
  }
}

}  // namespace mf_testing
