// The test phone's video encoder: libx264 or libx265 through libavcodec, set up for low
// latency (ultrafast, zero-latency tuning, no B-frames), one encoded frame out for every
// picture in, each a self-contained Annex B access unit; key frames carry their parameter
// sets so that a decoder can start at any of them. Pictures are full-range BT.709, and the
// parameter sets say so.
//
// One thread uses an encoder at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "net/src/phone/test_picture.h"
#include "net/src/secure/control.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace phone_sim {

struct EncoderSettings {
  net::Codec codec = net::Codec::H264;
  uint32_t width = 1280;
  uint32_t height = 720;
  uint32_t fps = 30;
  uint32_t bitrate = 2'500'000;     // bits per second
  uint32_t keyframe_interval = 60;  // a key frame at least every this many frames
  int threads = 2;                  // encoder threads; the test machines are small
};

// A sensible bit rate for a mode: about 0.1 bit per pixel per frame.
uint32_t default_bitrate(uint32_t width, uint32_t height, uint32_t fps);

struct EncodedFrame {
  std::vector<uint8_t> data;
  bool keyframe = false;
  int64_t pts = 0;  // frame number
};

enum class KeyframeChoice { Auto, Force };

class VideoEncoder {
 public:
  // Fails for a mode the encoder cannot take (odd or zero sizes, zero frame rate) and when the
  // encoder is missing from libavcodec.
  [[nodiscard]] static base::Result<std::unique_ptr<VideoEncoder>> create(const EncoderSettings& settings);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  const EncoderSettings& settings() const { return settings_; }

  // Encodes one picture of the encoder's size. The result is normally one frame; it may be
  // empty while the encoder holds pictures back, or hold more than one.
  [[nodiscard]] base::Result<std::vector<EncodedFrame>> encode(const Picture& picture, KeyframeChoice keyframe);

 private:
  explicit VideoEncoder(const EncoderSettings& settings) : settings_(settings) {}
  base::Result<std::vector<EncodedFrame>> drain();

  EncoderSettings settings_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t next_pts_ = 0;
};

}  // namespace phone_sim
