/*
 * Wraps libavcodec's libx264 and libx265 encoders for the test phone. create checks the mode and
 * opens a codec context for low-latency 4:2:0 output, with in-band parameter sets and full-range
 * BT.709 tags. It also allocates one reusable frame and one reusable packet. encode copies a
 * caller's planes into that frame and submits it, then drain collects whatever packets are ready.
 * The encoder object owns the context, frame and packet from the moment each is allocated, so its
 * destructor releases them on every early return of create as well.
 */
#include "net/src/phone/encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace phone_sim {

namespace {

std::string av_text(int code) {
  // Zero-filled so the text is terminated even if av_strerror writes nothing.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// The libav message becomes the error, with what as its context.
base::Error av_error(std::string_view what, int code) { return base::Error(av_text(code)).context(std::string(what)); }

// Source rows are packed (stride equals width) while the frame's rows may be padded out to
// linesize, so each row is copied on its own.
void copy_plane(uint8_t* dst, int dst_stride, const uint8_t* src, uint32_t width, uint32_t height) {
  for (uint32_t y = 0; y < height; ++y) {
    std::memcpy(dst + static_cast<size_t>(y) * dst_stride, src + static_cast<size_t>(y) * width, width);
  }
}

}  // namespace

uint32_t default_bitrate(uint32_t width, uint32_t height, uint32_t fps) {
  // About 0.1 bit per pixel per frame, computed in 64 bits and then clamped. 1280x720 at 30 gives
  // 2,764,800, while 160x120 at 15 gives 28,800, which is raised to 200,000.
  uint64_t bits = static_cast<uint64_t>(width) * height * fps / 10;
  return static_cast<uint32_t>(std::clamp<uint64_t>(bits, 200'000, 40'000'000));
}

base::Result<std::unique_ptr<VideoEncoder>> VideoEncoder::create(const EncoderSettings& settings) {
  // 4:2:0 chroma has half the width and height, so both sizes must be even and nonzero.
  if (settings.width == 0 || settings.height == 0 || settings.width % 2 != 0 || settings.height % 2 != 0 ||
      settings.width > 8192 || settings.height > 8192) {
    return base::fail(fmt::format("unsupported picture size {}x{}", settings.width, settings.height));
  }
  if (settings.fps == 0 || settings.fps > 240) return base::fail(fmt::format("unsupported frame rate {}", settings.fps));
  if (settings.bitrate == 0) return base::fail("bit rate must be positive");

  // Any codec other than Hevc takes libx264.
  const char* name = settings.codec == net::Codec::Hevc ? "libx265" : "libx264";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) return base::fail(fmt::format("encoder {} is not available", name));

  std::unique_ptr<VideoEncoder> encoder(new VideoEncoder(settings));
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (c == nullptr) return base::fail("out of memory for the encoder");
  // Handed to the encoder at once, so every later failure frees it through the destructor.
  encoder->context_ = c;
  c->width = static_cast<int>(settings.width);
  c->height = static_cast<int>(settings.height);
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // A time base of one frame lets pts count frames.
  c->time_base = AVRational{1, static_cast<int>(settings.fps)};
  c->framerate = AVRational{static_cast<int>(settings.fps), 1};
  c->bit_rate = settings.bitrate;
  // A one-second buffer keeps frames near their share of the rate without starving key frames.
  c->rc_max_rate = settings.bitrate;
  // bitrate is an unsigned 32-bit value, so it is capped at INT32_MAX before the cast to int.
  c->rc_buffer_size = static_cast<int>(std::min<uint64_t>(settings.bitrate, INT32_MAX));
  // A keyframe_interval of 0 becomes 1, which makes every picture a key frame.
  c->gop_size = static_cast<int>(std::max<uint32_t>(1, settings.keyframe_interval));
  // Without B-frames, packets leave in input order, one per picture, with no reordering delay.
  c->max_b_frames = 0;
  c->thread_count = std::max(1, settings.threads);
  // In-band parameter sets: no global header, so every key frame repeats them.
  c->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
  // What a phone sends: full-range BT.709, said in the stream's video usability information
  // so that a decoder need not guess.
  c->color_range = AVCOL_RANGE_JPEG;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;

  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  // A key frame asked for is an IDR picture, from which a fresh decoder can start.
  av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
  if (settings.codec == net::Codec::Hevc) {
    // repeat-headers puts the parameter sets on each key frame, and bframes=0 repeats the
    // no-B-frame choice inside the library's own settings.
    av_opt_set(c->priv_data, "x265-params", "log-level=error:repeat-headers=1:bframes=0", 0);
  } else {
    av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:bframes=0", 0);
  }

  if (int rc = avcodec_open2(c, codec, nullptr); rc < 0) return base::fail(av_error(fmt::format("open {}", name), rc));

  encoder->frame_ = av_frame_alloc();
  encoder->packet_ = av_packet_alloc();
  if (encoder->frame_ == nullptr || encoder->packet_ == nullptr) return base::fail("out of memory for the encoder");
  encoder->frame_->format = AV_PIX_FMT_YUV420P;
  encoder->frame_->width = c->width;
  encoder->frame_->height = c->height;
  // Alignment 0 lets libavutil choose; the linesize it picks is why copy_plane works row by row.
  if (int rc = av_frame_get_buffer(encoder->frame_, 0); rc < 0) return base::fail(av_error("picture buffer", rc));
  return encoder;
}

// Each of these free functions accepts a pointer to null, so an encoder that create left half
// built is torn down as well.
VideoEncoder::~VideoEncoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

base::Result<std::vector<EncodedFrame>> VideoEncoder::encode(const Picture& picture, KeyframeChoice keyframe) {
  // The planes are read as packed at the encoder's size, so a picture of any other size is refused
  // before any copy.
  if (picture.width != settings_.width || picture.height != settings_.height) {
    return base::fail(fmt::format("picture of {}x{} given to a {}x{} encoder", picture.width, picture.height,
                                  settings_.width, settings_.height));
  }
  // The encoder may still hold a reference to the last picture's buffers.
  if (int rc = av_frame_make_writable(frame_); rc < 0) return base::fail(av_error("picture buffer", rc));
  copy_plane(frame_->data[0], frame_->linesize[0], picture.y.data(), picture.width, picture.height);
  copy_plane(frame_->data[1], frame_->linesize[1], picture.u.data(), picture.width / 2, picture.height / 2);
  copy_plane(frame_->data[2], frame_->linesize[2], picture.v.data(), picture.width / 2, picture.height / 2);
  // Frame numbers count up from 0, one per call, including calls whose send then fails.
  frame_->pts = next_pts_++;
  // Force asks for an intra picture, which forced-idr makes an IDR; NONE leaves the choice to the
  // encoder and its GOP size.
  frame_->pict_type = keyframe == KeyframeChoice::Force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (int rc = avcodec_send_frame(context_, frame_); rc < 0) return base::fail(av_error("encode", rc));
  return drain();
}

base::Result<std::vector<EncodedFrame>> VideoEncoder::drain() {
  std::vector<EncodedFrame> out;
  for (;;) {
    int rc = avcodec_receive_packet(context_, packet_);
    // EAGAIN means the encoder wants more input and EOF that it was flushed; either one ends this
    // drain with what has been collected.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return base::fail(av_error("encode", rc));
    EncodedFrame frame;
    // The data is copied out before av_packet_unref, so packet_ can be reused on the next pass.
    frame.data.assign(packet_->data, packet_->data + packet_->size);
    frame.keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    frame.pts = packet_->pts;
    av_packet_unref(packet_);
    out.push_back(std::move(frame));
  }
  return out;
}

}  // namespace phone_sim
