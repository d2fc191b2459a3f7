/*
 * Builds test fixtures on a device: a device with its immediate context, NV12 and BGRA textures
 * filled from per-pixel callbacks, and a CPU read-back of a BGRA texture through a staging copy.
 * Every creating call aborts the process through die on a failed HRESULT, so callers never receive
 * a partial result. channel_distance compares two read-back pixels channel by channel, for
 * tolerance checks.
 */
#include "platform/d3d11/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/diag.h"

namespace d3d11::testing {

namespace {

// Logs the failed step and its code as eight hex digits, then aborts. It is declared noreturn, so
// callers need no value after it.
[[noreturn]] void die(const char* what, HRESULT hr) {
  base::diagf("d3d11 test support: {} failed (0x{:08X})", what, static_cast<uint32_t>(hr));
  std::abort();
}

}  // namespace

uint32_t channel_distance(uint32_t a, uint32_t b) {
  uint32_t worst = 0;
  for (int c = 0; c < 4; ++c) {
    // Channel c is byte c of the packed value. For example, 0xFF000010 against 0xFE000020 differs
    // by 16 in byte 0 and by 1 in byte 3, giving 16.
    const int32_t x = static_cast<int32_t>((a >> (8 * c)) & 0xFF);
    const int32_t y = static_cast<int32_t>((b >> (8 * c)) & 0xFF);
    worst = std::max<uint32_t>(worst, static_cast<uint32_t>(std::abs(x - y)));
  }
  return worst;
}

Device make_device() {
  Device gpu;
  const HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                       gpu.device.GetAddressOf(), nullptr, gpu.context.GetAddressOf());
  if (failed(hr)) die("D3D11CreateDevice", hr);
  return gpu;
}

ComPtr<ID3D11Texture2D> make_nv12(ID3D11Device* device, uint32_t width, uint32_t height, uint32_t slices,
                                  const std::function<Yuv(uint32_t, uint32_t, uint32_t)>& pixel) {
  // Rows are padded 16 bytes past the width, so the texture must be built using SysMemPitch rather
  // than tight rows. The padding bytes stay zero.
  const uint32_t pitch = width + 16;
  // Each slice holds height luma rows followed by height/2 interleaved chroma rows at the same
  // pitch. For example, 4x2 gives pitch 20 and 3 rows, 60 bytes.
  std::vector<std::vector<uint8_t>> planes(slices, std::vector<uint8_t>(static_cast<size_t>(pitch) * (height + height / 2)));
  std::vector<D3D11_SUBRESOURCE_DATA> data(slices);
  for (uint32_t s = 0; s < slices; ++s) {
    uint8_t* luma = planes[s].data();
    uint8_t* chroma = luma + static_cast<size_t>(pitch) * height;
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const Yuv p = pixel(s, x, y);
        luma[static_cast<size_t>(y) * pitch + x] = p.y;
        // Chroma is written only at even x and y. The block's U and V sit side by side at bytes x
        // and x+1 of chroma row y/2.
        if (x % 2 == 0 && y % 2 == 0) {
          chroma[static_cast<size_t>(y / 2) * pitch + x] = p.u;
          chroma[static_cast<size_t>(y / 2) * pitch + x + 1] = p.v;
        }
      }
    }
    data[s].pSysMem = planes[s].data();
    data[s].SysMemPitch = pitch;
  }
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.SampleDesc.Count = 1;
  desc.ArraySize = slices;
  desc.Format = DXGI_FORMAT_NV12;
  desc.BindFlags = D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE;
  ComPtr<ID3D11Texture2D> texture;
  const HRESULT hr = device->CreateTexture2D(&desc, data.data(), texture.GetAddressOf());
  if (failed(hr)) die("CreateTexture2D (NV12)", hr);
  return texture;
}

ComPtr<ID3D11Texture2D> make_bgra(ID3D11Device* device, uint32_t width, uint32_t height, uint32_t mips,
                                  uint32_t slices, const std::function<uint32_t(uint32_t, uint32_t, uint32_t)>& pixel) {
  std::vector<std::vector<uint32_t>> planes;
  std::vector<D3D11_SUBRESOURCE_DATA> data;
  for (uint32_t s = 0; s < slices; ++s) {
    for (uint32_t m = 0; m < mips; ++m) {
      // With slices in the outer loop and mips in the inner one, the order matches
      // D3D11CalcSubresource (mip + slice * mips), so planes[i] is subresource i.
      const uint32_t sub = D3D11CalcSubresource(m, s, mips);
      const uint32_t w = std::max(1u, width >> m);
      const uint32_t h = std::max(1u, height >> m);
      std::vector<uint32_t> plane(static_cast<size_t>(w) * h);
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) plane[static_cast<size_t>(y) * w + x] = pixel(sub, x, y);
      }
      planes.push_back(std::move(plane));
    }
  }
  for (size_t i = 0; i < planes.size(); ++i) {
    // i % mips recovers the level. For example, width 5 with 3 mips gives row pitches of 20, 8 and
    // 4 bytes.
    const uint32_t m = static_cast<uint32_t>(i % mips);
    data.push_back({planes[i].data(), std::max(1u, width >> m) * 4, 0});
  }
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.SampleDesc.Count = 1;
  desc.MipLevels = mips;
  desc.ArraySize = slices;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  ComPtr<ID3D11Texture2D> texture;
  const HRESULT hr = device->CreateTexture2D(&desc, data.data(), texture.GetAddressOf());
  if (failed(hr)) die("CreateTexture2D (BGRA)", hr);
  return texture;
}

Image read_bgra(const Device& gpu, ID3D11Texture2D* texture) {
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  // The staging copy keeps the size, format, mips and slices so that CopyResource accepts it. It
  // drops the bindings and misc flags that staging rejects, and allows CPU reads.
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  ComPtr<ID3D11Texture2D> staging;
  HRESULT hr = gpu.device->CreateTexture2D(&desc, nullptr, staging.GetAddressOf());
  if (failed(hr)) die("CreateTexture2D (staging)", hr);
  gpu.context->CopyResource(staging.Get(), texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // Only subresource 0 is mapped, which is the first slice's top mip.
  hr = gpu.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (failed(hr)) die("Map", hr);
  Image image;
  image.width = desc.Width;
  image.height = desc.Height;
  image.pixels.resize(static_cast<size_t>(desc.Width) * desc.Height);
  // Copies Width*4 bytes per row and skips any padding that the mapped RowPitch adds.
  for (uint32_t y = 0; y < desc.Height; ++y) {
    std::memcpy(image.pixels.data() + static_cast<size_t>(y) * desc.Width,
                static_cast<const uint8_t*>(mapped.pData) + static_cast<size_t>(y) * mapped.RowPitch, desc.Width * 4);
  }
  gpu.context->Unmap(staging.Get(), 0);
  return image;
}

}  // namespace d3d11::testing
