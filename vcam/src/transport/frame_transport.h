// The writer's side of the shared frame texture "Global\Tovra.Frame.v1": a named,
// cross-process 1920 x 1080 BGRA texture that always holds the latest picture, guarded by
// its keyed mutex (key 0 for everyone).
//
// Every function here runs on the video worker's thread, which alone owns the transport.
// The readers (the camera's frame pump in another process, the preview on the UI thread,
// the photo grab) open the texture by name and take the keyed mutex for one copy or draw.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "decode/src/gpu/gpu.h"
#include "decode/src/mf/decoder.h"
#include "platform/d3d11/d3d11.h"
#include "platform/mf/mf.h"

namespace vcam {

// The contract every party relies on.
inline constexpr char16_t kFrameTextureName[] = u"Global\\Tovra.Frame.v1";
inline constexpr uint32_t kFrameWidth = 1920;
inline constexpr uint32_t kFrameHeight = 1080;
inline constexpr char16_t kFrameTextureSddl[] = u"D:P(A;;GA;;;SY)(A;;GR;;;LS)(A;;GA;;;OW)";
inline constexpr d3d11::DWORD kFrameTextureAccess =
    d3d11::DXGI_SHARED_RESOURCE_READ | d3d11::DXGI_SHARED_RESOURCE_WRITE;
// RGBA of the texture when no picture is shown.
inline constexpr float kClearColor[4] = {0.04f, 0.05f, 0.06f, 1.0f};
// Keyed-mutex waits of the writer, in milliseconds.
inline constexpr d3d11::DWORD kPictureWaitMs = 5;
inline constexpr d3d11::DWORD kClearWaitMs = 250;
// How often the writer takes the texture anew when its holder died holding it.
inline constexpr int kAbandonedRetries = 4;

class FrameTransport {
 public:
  ~FrameTransport();
  FrameTransport(const FrameTransport&) = delete;
  FrameTransport& operator=(const FrameTransport&) = delete;

  const decode::GpuDevice& gpu() const { return gpu_; }
  d3d11::ID3D11Texture2D* texture() const { return texture_.Get(); }
  d3d11::IDXGIKeyedMutex* keyed_mutex() const { return keyed_mutex_.Get(); }

 private:
  friend base::Result<std::unique_ptr<FrameTransport>> create_frame_transport(decode::GpuDevice gpu);
  FrameTransport() = default;

  decode::GpuDevice gpu_;
  d3d11::ComPtr<d3d11::ID3D11Texture2D> texture_;
  d3d11::ComPtr<d3d11::IDXGIKeyedMutex> keyed_mutex_;
  d3d11::HANDLE shared_handle_ = nullptr;
};

// Creates the named texture on `gpu`'s device and clears it. Any failure releases what was
// made, the device pair included.
[[nodiscard]] base::Result<std::unique_ptr<FrameTransport>> create_frame_transport(decode::GpuDevice gpu);

// Fills the texture with the clear colour, waiting up to 250 ms for it; a reader that holds
// it longer fails the call with 0x80070102. A reader that died holding it does not: the
// texture is taken anew (also in the writes below).
[[nodiscard]] base::Result<void> clear_frame(FrameTransport& transport);

// Converts (in the colour the decoder gave the picture) and scales the decoded picture into
// the texture, mirrored when asked. When a reader holds the texture for more than 5 ms (or
// readers keep dying holding it) the picture is dropped and the call succeeds; the texture
// keeps the previous picture.
[[nodiscard]] base::Result<void> write_frame(FrameTransport& transport, decode::VideoProcessor& processor,
                                             const decode::DecodedFrame& frame, decode::Mirror mirror);

// Draws the test pattern for `counter`, with the same skip rule as `write_frame`.
[[nodiscard]] base::Result<void> write_test_pattern(FrameTransport& transport, uint64_t counter);

// Stops the virtual camera registration, then shuts it down; failures of either are
// ignored. The caller releases the camera afterwards.
void stop_virtual_camera(mf::IMFVirtualCamera& camera);

// An `AcquireSync` result other than 0 as an error: a negative result is the HRESULT, a
// positive one becomes 0x80070000 with its low 16 bits (WAIT_TIMEOUT: 0x80070102).
base::Error keyed_mutex_error(d3d11::HRESULT result);

}  // namespace vcam
