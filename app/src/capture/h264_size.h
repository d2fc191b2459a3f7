// The picture size an H.264 access unit's own sequence parameter set declares, so that a file
// states the size its frames have, whatever size the stream was announced with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace capture {

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The cropped picture size of the first sequence parameter set in `access_unit` (Annex B);
// none when it has none or the set cannot be read.
std::optional<PictureSize> h264_picture_size(std::span<const uint8_t> access_unit);

}  // namespace capture
