// What platform/mf/video_area.h declares, on Windows: the SDK's own, in namespace mf.
#pragma once

#include "platform/mf/windows/mf.h"

namespace mf {

using ::MF_MT_MINIMUM_DISPLAY_APERTURE;
using ::MFOffset;
using ::MFVideoArea;
using ::SIZE;

}  // namespace mf
