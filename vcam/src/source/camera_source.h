// The live media source that the camera service drives (`CameraSource`) and its single
// video stream (`CameraStream`). The source offers four RGB32 formats (1920 x 1080 and
// 1280 x 720, at 30 and 60 frames per second), answers Start, Stop and Shutdown with the
// standard events, and turns each `RequestSample` into a `SampleRequest` for the frame
// pump, which answers with `MEMediaSample` (or `MEError`) on the stream's queue.
//
// Threads: the camera service calls any method from any of its threads, in parallel with
// the pump. Lifetimes: the source holds the stream and the shared record; the stream holds
// the shared record and the request channel's sending end; the shared record holds the
// source until `Shutdown`.
#pragma once

#include "vcam/src/source/shared.h"

namespace vcam {

struct CameraMode {
  uint32_t width;
  uint32_t height;
  uint32_t fps;
};
// The media types of stream 0, in order; index 0 is the current type at construction.
inline constexpr CameraMode kCameraModes[] = {{1920, 1080, 30}, {1920, 1080, 60}, {1280, 720, 30}, {1280, 720, 60}};

// Builds the source, its stream, the shared record and the pump thread. `source` gets the
// source's IMFMediaSourceEx; a failure releases what was built and is returned.
HRESULT create_camera_source(mf::IMFMediaSourceEx** source);

}  // namespace vcam
