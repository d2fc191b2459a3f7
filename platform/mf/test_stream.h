// Test streams: a few pictures encoded with libx264 or libx265, as a phone would send them
// (Annex B access units, parameter sets in band, no B-frames unless asked for).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "base/error.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace mf_testing {

enum class StreamCodec { H264, Hevc };

inline void PrintTo(StreamCodec codec, std::ostream* os) { *os << (codec == StreamCodec::H264 ? "H.264" : "HEVC"); }

struct EncodedPicture {
  std::vector<uint8_t> data;
  bool keyframe = false;
};

struct Yuv {
  uint8_t y, u, v;
};

struct StreamSettings {
  StreamCodec codec = StreamCodec::H264;
  int width = 0;
  int height = 0;
  int fps = 30;
  int keyframe_interval = 30;  // pictures between key frames
  int b_frames = 0;            // a phone sends none; with some, decoders hold pictures back
  int bitrate = 0;             // bits per second; 0 keeps constant quality instead
  // The encoder's speed preset. "ultrafast" keeps tests quick; "veryfast" writes what a
  // phone's encoder writes (CABAC, deblocking), which costs the decoder more.
  const char* preset = "ultrafast";
  // What the parameter sets say of the pictures' colour; by default nothing.
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
};

// Paints picture `index` into a YUV 4:2:0 frame of the stream's size.
using Painter = std::function<void(int index, AVFrame& frame)>;

// Encodes `count` pictures and returns one access unit per picture, in order.
[[nodiscard]] base::Result<std::vector<EncodedPicture>> encode_stream(const StreamSettings& settings, int count,
                                                                      const Painter& paint);

// One solid colour per picture.
[[nodiscard]] base::Result<std::vector<EncodedPicture>> encode_solid_pictures(const StreamSettings& settings,
                                                                              const std::vector<Yuv>& colours);

// A moving gradient with some fine detail, so that the encoder has real work to do.
void paint_moving_pattern(int index, AVFrame& frame);

}  // namespace mf_testing
