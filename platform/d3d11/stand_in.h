// What the CPU device offers beyond the platform's interfaces: the surface access that a
// stand-in decoder needs, and the calls that tests can make fail (platform/d3d11/faults.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/d3d11/d3d11.h"

namespace d3d11::stand_in {

// The memory of one subresource of a DEFAULT-usage texture bound with D3D11_BIND_DECODER,
// as a hardware decoder writes its output surfaces. For NV12 the chroma plane starts at
// `pData + RowPitch * Height` (Height of the subresource). Valid while the texture lives;
// the caller must not race the device's own commands on that subresource.
HRESULT decoder_surface(ID3D11Texture2D* texture, uint32_t subresource,
                        D3D11_MAPPED_SUBRESOURCE* surface);

// A decoded 4:2:0 picture in a software decoder's own memory: full-size luma rows and
// half-size U and V rows, each plane with its pitch. Width and height are even.
struct PlanarPicture {
  const uint8_t* y = nullptr;
  uint32_t y_pitch = 0;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  uint32_t chroma_pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// An NV12 decoder output texture of `device` (one subresource, D3D11_BIND_DECODER) over the
// picture, as a hardware decoder hands out the surface it decoded into: nothing is copied.
// The texture reads the picture's memory until it is destroyed and then calls `release`
// (also called when the wrapping fails). Copies and the video processor read it like any
// NV12 texture; commands that would write it are dropped.
HRESULT wrap_decoded_picture(ID3D11Device* device, const PlanarPicture& picture, std::function<void()> release,
                             ID3D11Texture2D** texture);

// A B8G8R8A8 texture of `device` (one subresource, default usage, render target and shader
// resource) whose pixels are `height` rows of `row_pitch` bytes at `memory`, in the caller's
// memory, as a platform service hands out surfaces of its own (a camera service's sample
// allocator whose samples are the buffers it sends on): nothing is allocated or copied. The
// texture reads and writes that memory until it is destroyed and then calls `release` (also
// called when the wrapping fails). The video processor's reads may run up to
// `convert::kRowSlack` bytes past a row's last pixel: the memory must stay readable that far
// past the last row.
HRESULT wrap_memory(ID3D11Device* device, uint32_t width, uint32_t height, uint8_t* memory, uint32_t row_pitch,
                    std::function<void()> release, ID3D11Texture2D** texture);

// What a draw through a shader resource view samples: the view's most detailed mip level,
// B8G8R8A8 rows `RowPitch` apart. Valid while the view lives. As a draw on the platform, it
// is refused (DXGI_ERROR_INVALID_CALL, counted as a dropped command with a diagnostic line)
// while the texture's keyed mutex is not held by this process; the caller reads the texels
// only while it holds the mutex.
struct Texels {
  const uint8_t* data = nullptr;
  uint32_t row_pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};
HRESULT sampled_texels(ID3D11ShaderResourceView* view, Texels* texels);

// The environment variable that, when set, puts shared texture names in a namespace of its
// own: processes meet only with the same value. Tests that run in parallel set it to keep
// their textures apart; a test and the processes it starts share it through the
// environment.
inline constexpr std::string_view kNamespaceVariable = "TOVRA_SHARED_NAMESPACE";

// The POSIX shared-memory name that a texture name maps to ("Global\Tovra.Frame.v1" gives
// "/tovra.<uid>.Global.Tovra.Frame.v1", or "/tovra.<uid>.<namespace>.Global.Tovra.Frame.v1");
// empty when the name cannot be mapped.
std::string shm_name(const char16_t* name);

// Calls whose result a test can force. A forced result applies process-wide to every call
// of that kind until it is cleared; for `AcquireSync` the forced value is returned instead
// of waiting (it may be a positive wait result such as WAIT_ABANDONED).
enum class Call : uint32_t {
  D3D11CreateDevice,
  CreateTexture2D,
  CreateRenderTargetView,
  CreateShaderResourceView,
  Map,
  CreateSharedHandle,
  OpenSharedResourceByName,
  ConvertStringSecurityDescriptor,
  AcquireSync,
  ReleaseSync,
  CreateVideoProcessorEnumerator,
  CreateVideoProcessor,
  CreateVideoProcessorInputView,
  CreateVideoProcessorOutputView,
  VideoProcessorBlt,
  // Counted only (no forced result): commands and calls tests like to count.
  ClearView,
  ClearRenderTargetView,
  CopyResource,
  Flush,
  // Commands dropped because they touched a keyed-mutex texture not acquired, or wrote to a
  // texture opened for reading.
  DroppedCommand,
  kCount,
};

// How a `QueryInterface` for one interface answers.
enum class QueryAnswer : uint32_t {
  Normal,
  Refuse,  // E_NOINTERFACE: the platform has no such interface
  Empty,   // S_OK with a null pointer: a broken driver that yields nothing
};

}  // namespace d3d11::stand_in
