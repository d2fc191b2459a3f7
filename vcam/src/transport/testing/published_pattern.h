// The desktop program's frame texture written from a test's own process through the program's
// writer: what a camera host or service then serves.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "decode/src/gpu/gpu.h"
#include "platform/d3d11/test_support.h"
#include "vcam/src/transport/frame_transport.h"

namespace vcam::testing {

struct PublishedPattern {
  // Creates the frame texture on a device of its own and draws the test pattern for `counter`.
  [[nodiscard]] static base::Result<PublishedPattern> publish(uint64_t counter);

  // The texture's picture, read under its keyed mutex as a reader does.
  [[nodiscard]] base::Result<d3d11::testing::Image> read() const;

  decode::GpuDevice gpu;
  std::unique_ptr<FrameTransport> transport;
};

}  // namespace vcam::testing
