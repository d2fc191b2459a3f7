// The Direct3D 11 routines of the desktop program and the media source: the device, BGRA
// textures, the video processor that converts and scales one picture into another texture,
// and the synthetic test pattern.
//
// None of these routines locks anything or waits on a keyed mutex: callers that write the
// shared frame texture hold its keyed mutex around `blit` and `draw_test_pattern`. Each
// device is used by one thread (the video worker's or one frame pump's); the routines keep
// no state between calls and run on whichever thread owns the objects passed in.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "platform/d3d11/d3d11.h"

namespace decode {

using d3d11::ComPtr;
using d3d11::ID3D11Device;
using d3d11::ID3D11DeviceContext;
using d3d11::ID3D11Texture2D;

// The failure of a Direct3D call: the system's message for the HRESULT and the code.
base::Error d3d_error(d3d11::HRESULT hr);

// Queries `from` for `T`; a refused query, and one that succeeds without an interface
// (E_POINTER), are error values.
template <typename T, typename From>
[[nodiscard]] base::Result<ComPtr<T>> query_interface(From* from) {
  ComPtr<T> out;
  const d3d11::HRESULT hr = from->QueryInterface(out.GetAddressOf());
  if (d3d11::failed(hr)) return base::fail(d3d_error(hr));
  if (!out) return base::fail(d3d_error(d3d11::E_POINTER));
  return out;
}

// The device pair returned by `create_device`. Copying adds a reference to each.
struct GpuDevice {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
};

// A hardware device with BGRA and video support and multithread protection on.
[[nodiscard]] base::Result<GpuDevice> create_device();

enum class Sharing : bool { Unshared, Shared };

// The one description of every BGRA texture the system makes: one mip level, one slice,
// default usage, shader resource and render target; shared through an NT handle with a
// keyed mutex when `shared`.
[[nodiscard]] base::Result<ComPtr<ID3D11Texture2D>> create_bgra_texture(ID3D11Device* device, uint32_t width,
                                                                        uint32_t height, Sharing shared);

enum class Mirror : bool { Off, On };

// The colour of an NV12 picture: the range of its values and the matrix that turns them into
// RGB. Unless the stream says otherwise a phone's pictures are full-range BT.709.
enum class YuvRange : uint8_t { Full, Studio };
enum class YuvMatrix : uint8_t { Bt709, Bt601 };
struct YuvColour {
  YuvRange range = YuvRange::Full;
  YuvMatrix matrix = YuvMatrix::Bt709;
  bool operator==(const YuvColour&) const = default;
};

// One configured video processor: converts (NV12 of the given colour, or BGRA) and stretches
// the whole input over the whole output, optionally mirrored left to right.
class VideoProcessor {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<VideoProcessor>> create(const GpuDevice& gpu,
                                                                            uint32_t input_width,
                                                                            uint32_t input_height,
                                                                            uint32_t output_width,
                                                                            uint32_t output_height, uint32_t fps);
  VideoProcessor(const VideoProcessor&) = delete;
  VideoProcessor& operator=(const VideoProcessor&) = delete;

  // Draws subresource `subresource` of `input` (a decoder's texture array passes the index
  // of its picture) into `output`, then flushes. An NV12 input is read as `colour`; a BGRA
  // one as it is. Without the platform's mirror support the picture is drawn unmirrored and
  // no error is reported.
  [[nodiscard]] base::Result<void> blit(ID3D11Texture2D* input, uint32_t subresource, ID3D11Texture2D* output,
                                        Mirror mirror, YuvColour colour = {});

  uint32_t input_width() const { return input_width_; }
  uint32_t input_height() const { return input_height_; }
  uint32_t output_width() const { return output_width_; }
  uint32_t output_height() const { return output_height_; }

 private:
  VideoProcessor() = default;

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<d3d11::ID3D11VideoDevice> video_device_;
  ComPtr<d3d11::ID3D11VideoContext> video_context_;
  ComPtr<d3d11::ID3D11VideoProcessorEnumerator> enumerator_;
  ComPtr<d3d11::ID3D11VideoProcessor> processor_;
  uint32_t input_width_ = 0;
  uint32_t input_height_ = 0;
  uint32_t output_width_ = 0;
  uint32_t output_height_ = 0;
};

// Six vertical colour bars and a 10-pixel bar that moves 8 pixels to the right per counter
// step, wrapping at the right edge. Neither flushes nor presents.
[[nodiscard]] base::Result<void> draw_test_pattern(const GpuDevice& gpu, ID3D11Texture2D* texture,
                                                   uint64_t counter);

}  // namespace decode
