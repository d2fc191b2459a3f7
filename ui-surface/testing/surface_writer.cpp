// A stand-in video worker for tests: creates the shared frame texture with the frame
// transport, writes the known test picture into it under its keyed mutex, says "ready" on
// its standard output and keeps the texture until its standard input closes.
//
//   tovra_ui_surface_writer [--hold]
//
// With --hold it also keeps the keyed mutex from "ready" until its input closes, as a
// writer that never lets go would.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/diag.h"
#include "decode/src/gpu/gpu.h"
#include "ui-surface/testing/surface_testing.h"
#include "vcam/src/transport/frame_transport.h"

namespace {

using namespace d3d11;

int run(bool hold) {
  auto gpu = decode::create_device();
  if (!gpu) {
    base::diagf("surface writer: {:#}", gpu.error());
    return 1;
  }
  auto transport = vcam::create_frame_transport(*gpu);
  if (!transport) {
    base::diagf("surface writer: {:#}", transport.error());
    return 1;
  }
  vcam::FrameTransport& t = **transport;
  IDXGIKeyedMutex* mutex = t.keyed_mutex();
  // A reader may hold the texture for a moment; wait for it as long as a test may take.
  if (mutex->AcquireSync(0, 10000) != S_OK) {
    base::diag("surface writer: the texture stayed busy");
    return 1;
  }
  const std::vector<uint32_t> picture = ui::surface_testing::picture_pixels(vcam::kFrameWidth, vcam::kFrameHeight);
  t.gpu().context->UpdateSubresource(t.texture(), 0, nullptr, picture.data(), vcam::kFrameWidth * 4, 0);
  t.gpu().context->Flush();
  if (!hold && mutex->ReleaseSync(0) != S_OK) {
    base::diag("surface writer: ReleaseSync failed");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  if (hold && mutex->ReleaseSync(0) != S_OK) {
    base::diag("surface writer: ReleaseSync failed");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hold") == 0) {
      hold = true;
    } else {
      base::diagf("surface writer: unknown argument {}", argv[i]);
      return 2;
    }
  }
  return run(hold);
}
