// The display aperture of a video media type: the part of each frame that holds the picture
// when a decoder pads its frames, as the platform's H.264 decoder pads 1080 rows to 1088.
#pragma once

#include <cstdint>

#include "platform/mf/mf.h"

#if defined(_WIN32)
#include "platform/mf/windows/video_area.h"
#else
namespace mf {

struct MFOffset {
  uint16_t fract;
  int16_t value;
};

struct SIZE {
  int32_t cx;
  int32_t cy;
};

struct MFVideoArea {
  MFOffset OffsetX;
  MFOffset OffsetY;
  SIZE Area;
};

// A blob holding one MFVideoArea.
inline constexpr GUID MF_MT_MINIMUM_DISPLAY_APERTURE{
    0xD7388766, 0x18FE, 0x48C6, {0xA1, 0x77, 0xEE, 0x89, 0x48, 0x67, 0xC8, 0xC4}};

}  // namespace mf
#endif
