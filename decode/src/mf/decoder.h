// The H.264/HEVC decoder: encoded frames in, NV12 pictures in textures of the caller's
// Direct3D 11 device out.
//
// Threads: a `Decoder` is created, used and dropped on one thread (the video worker), which
// holds a `MediaFoundationGuard` for as long as the decoder lives. A `DecodedFrame` keeps
// the decoder's surface busy until it is dropped, so the caller drops it right after use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "decode/src/gpu/gpu.h"
#include "platform/d3d11/d3d11.h"
#include "platform/mf/mf.h"

namespace decode {

// One decoded picture.
struct DecodedFrame {
  // NV12, owned by the decoder; may hold several pictures as array slices.
  mf::ComPtr<d3d11::ID3D11Texture2D> texture;
  // The decoder's output sample; holding it keeps the decoder from reusing the surface.
  mf::ComPtr<mf::IMFSample> sample;
  // Sample time and duration in 100-nanosecond units, as the decoder reports them. The
  // duration is 10,000,000 / fps when the decoder gives none.
  int64_t time = 0;
  int64_t duration = 0;
  // The picture's subresource in `texture`.
  uint32_t subresource = 0;
  // The picture's own size, from the decoder's output type; 0 when the type names none. A
  // decoder may pad its surfaces (the platform's H.264 decoder to whole macroblocks: 1088
  // rows for 1080p), and only this top-left part of the texture is the picture.
  uint32_t width = 0;
  uint32_t height = 0;
  // The picture's colour, from the decoder's output type: the range and matrix the stream
  // names, full-range BT.709 for what it leaves unsaid.
  YuvColour colour;
};

class Decoder {
 public:
  // A decoder for a stream of `width` x `height` at `fps` (30 or 60) pictures per second,
  // H.264 unless `hevc`, writing into textures of `device`.
  [[nodiscard]] static base::Result<std::unique_ptr<Decoder>> create(d3d11::ID3D11Device* device, bool hevc,
                                                                     uint32_t width, uint32_t height, uint32_t fps);
  // The same around a transform the caller made; tests pass a scripted one here.
  [[nodiscard]] static base::Result<std::unique_ptr<Decoder>> create_with_transform(
      mf::ComPtr<mf::IMFTransform> transform, d3d11::ID3D11Device* device, bool hevc, uint32_t width, uint32_t height,
      uint32_t fps);

  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // Ends the stream (end of stream, end of streaming); pending outputs are not drained.
  ~Decoder();

  // Decodes one encoded frame (one access unit and its capture time in microseconds) and
  // returns the pictures that came out, in output order: at most 16. Sample times run from
  // 0 at the first frame since creation or the last flush; a frame captured before that one
  // is refused with E_INVALIDARG.
  [[nodiscard]] base::Result<std::vector<DecodedFrame>> decode(std::span<const uint8_t> data, uint64_t timestamp_us,
                                                               bool keyframe);

  // Drops what the decoder holds and starts a new time line.
  [[nodiscard]] base::Result<void> flush();

 private:
  // What the current output type says of the pictures.
  struct PictureFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    YuvColour colour;
  };

  Decoder(mf::ComPtr<mf::IMFTransform> transform, mf::ComPtr<mf::IMFDXGIDeviceManager> device_manager,
          uint32_t fps, PictureFormat picture);

  // Collects what the transform has ready, in at most 8 passes.
  base::Result<void> drain(std::vector<DecodedFrame>& frames);
  base::Result<DecodedFrame> frame_of(mf::ComPtr<mf::IMFSample> sample) const;
  int64_t default_duration() const;

  std::optional<uint64_t> first_timestamp_;
  mf::ComPtr<mf::IMFTransform> transform_;
  mf::ComPtr<mf::IMFDXGIDeviceManager> device_manager_;
  uint32_t fps_;
  PictureFormat picture_;
};

// Picks the first NV12 type among the transform's first 32 output types. At creation and
// after a stream change.
[[nodiscard]] base::Result<void> select_nv12_output(mf::IMFTransform* transform);

}  // namespace decode
