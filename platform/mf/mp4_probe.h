// Test support: reads an MP4 file back with libavformat (and its audio with libavcodec), so
// tests check what a player would see.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace mf_testing {

struct Mp4Packet {
  // Presentation time and duration in 100-ns units.
  int64_t time = 0;
  int64_t duration = 0;
  bool key = false;
  size_t size = 0;
};

struct Mp4Track {
  std::string codec;  // libavcodec's name: "h264", "aac"
  bool video = false;
  int width = 0;
  int height = 0;
  int sample_rate = 0;
  int channels = 0;
  std::vector<Mp4Packet> packets;
};

struct Mp4File {
  std::vector<Mp4Track> tracks;
  // The container's duration in 100-ns units.
  int64_t duration = 0;
  // Reading the packets ended at the end of the file, not at data a player cannot read.
  bool read_to_end = false;
};

[[nodiscard]] base::Result<Mp4File> probe_mp4(const std::filesystem::path& path);

// The first audio track decoded to interleaved float samples.
[[nodiscard]] base::Result<std::vector<float>> decode_mp4_audio(const std::filesystem::path& path);

// The root mean square of the samples.
double rms(const std::vector<float>& samples);

}  // namespace mf_testing
