#include "ui-surface/surface_drawing.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/d3d11/stand_in.h"

namespace ui {

namespace {

using d3d11::ComPtr;
using d3d11::HRESULT;

base::Error d3d_error(HRESULT hr, std::string_view call) {
  return base::Error::from_platform(hr, d3d11::error_message(hr)).context(std::string(call));
}

// UTF-8 to NUL-terminated UTF-16; a byte that starts no valid sequence becomes U+FFFD, so a
// damaged name simply names no texture.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size() + 1);
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t length = 1;
    auto cont = [&](size_t k) {
      return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    };
    auto bits = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
      cp = (b0 & 0x1Fu) << 6 | bits(1);
      length = 2;
    } else if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
      const uint32_t v = (b0 & 0x0Fu) << 12 | bits(1) << 6 | bits(2);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        length = 3;
      }
    } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
      const uint32_t v = (b0 & 0x07u) << 18 | bits(1) << 12 | bits(2) << 6 | bits(3);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        length = 4;
      }
    }
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

// Steps 7 to 11 of one surface, with the texture's mutex held. Every path lets go of the
// mutex; the first failure is the one reported.
base::Result<void> draw_held(SurfaceDrawContext& cx, const SurfaceDevice& gpu, const SharedTextureSurface& surface,
                             d3d11::ID3D11Texture2D* texture, d3d11::IDXGIKeyedMutex* mutex) {
  d3d11::D3D11_TEXTURE2D_DESC desc;
  texture->GetDesc(&desc);

  base::Result<void> drawn;
  {
    ComPtr<d3d11::ID3D11ShaderResourceView> view;
    const HRESULT made = gpu.device->CreateShaderResourceView(texture, nullptr, view.GetAddressOf());
    if (d3d11::failed(made) || !view) {
      drawn = tl::unexpected(d3d_error(d3d11::failed(made) ? made : d3d11::E_POINTER, "CreateShaderResourceView"));
    } else {
      // The CPU device hands the pixels that a draw through the view reads to the renderer,
      // which samples them while the mutex is held, as the GPU would.
      d3d11::stand_in::Texels texels;
      const HRESULT sampled = d3d11::stand_in::sampled_texels(view.Get(), &texels);
      if (d3d11::failed(sampled)) {
        drawn = tl::unexpected(d3d_error(sampled, "sprite upload"));
      } else {
        PolychromeSpritePrimitive sprite;
        sprite.order = surface.order;
        sprite.corner_mode = 1;  // round the clip rectangle's corners, where the viewer sees them
        sprite.grayscale = false;
        sprite.opacity = surface.opacity;
        sprite.bounds = surface.bounds;
        sprite.content_mask = surface.content_mask;
        sprite.corner_radii = surface.corner_radii;
        sprite.tile = {{0, 0}, {static_cast<float>(desc.Width), static_cast<float>(desc.Height)}};
        ImageView image{texels.data, static_cast<int>(texels.width), static_cast<int>(texels.height),
                        static_cast<int>(texels.row_pitch), ImageView::Format::Bgra8};
        cx.draw_polychrome_sprite(sprite, image);
      }
    }
    // The view goes before the flush, so nothing of the texture is left bound.
  }
  // The flush hands the work that reads the texture over before the mutex passes on.
  if (drawn) gpu.context->Flush();
  const HRESULT released = mutex->ReleaseSync(0);
  if (!drawn) return drawn;
  if (d3d11::failed(released)) return tl::unexpected(d3d_error(released, "ReleaseSync"));
  return {};
}

base::Result<void> draw_surface(SurfaceDrawContext& cx, const SurfaceDevice& gpu, const SharedTextureSurface& surface) {
  // Asked anew for every surface: nothing of a surface outlives it.
  ComPtr<d3d11::ID3D11Device1> device1;
  const HRESULT queried = gpu.device.As(&device1);
  if (d3d11::failed(queried)) return tl::unexpected(d3d_error(queried, "ID3D11Device1"));
  if (!device1) return tl::unexpected(d3d_error(d3d11::E_POINTER, "ID3D11Device1"));

  const std::u16string name = to_utf16(surface.name);
  ComPtr<d3d11::ID3D11Texture2D> texture;
  const HRESULT opened =
      device1->OpenSharedResourceByName(name.c_str(), d3d11::DXGI_SHARED_RESOURCE_READ, texture.GetAddressOf());
  // No texture carries the name (yet, or any more): the picture is left out of this frame.
  if (d3d11::failed(opened) || !texture) return {};

  ComPtr<d3d11::IDXGIKeyedMutex> mutex;
  const HRESULT keyed = texture.As(&mutex);
  if (d3d11::failed(keyed)) return tl::unexpected(d3d_error(keyed, "IDXGIKeyedMutex"));
  if (!mutex) return tl::unexpected(d3d_error(d3d11::E_POINTER, "IDXGIKeyedMutex"));

  // A writer that keeps the texture past the wait, a holder that died with it (the mutex is
  // then free but not ours) or a failure: the picture is left out of this frame only.
  if (mutex->AcquireSync(0, kSurfaceAcquireWaitMs) != d3d11::S_OK) return {};
  return draw_held(cx, gpu, surface, texture.Get(), mutex.Get());
}

}  // namespace

base::Result<SurfaceDevice> create_surface_device() {
  SurfaceDevice gpu;
  const HRESULT hr = d3d11::D3D11CreateDevice(nullptr, d3d11::D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                              d3d11::D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                              d3d11::D3D11_SDK_VERSION, gpu.device.GetAddressOf(), nullptr,
                                              gpu.context.GetAddressOf());
  if (d3d11::failed(hr)) return tl::unexpected(d3d_error(hr, "D3D11CreateDevice"));
  if (!gpu.device || !gpu.context) return tl::unexpected(d3d_error(d3d11::E_POINTER, "D3D11CreateDevice"));
  return gpu;
}

base::Result<void> draw_shared_texture_surfaces(SurfaceDrawContext& cx, const SurfaceDevice& gpu,
                                                std::span<const SharedTextureSurface> surfaces) {
  for (const SharedTextureSurface& surface : surfaces) {
    TRY_CONTEXT(draw_surface(cx, gpu, surface), fmt::format("shared texture surface \"{}\"", surface.name));
  }
  return {};
}

base::Result<void> install_shared_texture_drawing(App& app) {
  SurfaceDevice gpu = TRY_CONTEXT(create_surface_device(), "shared texture drawing");
  app.set_surface_drawer([gpu = std::move(gpu)](SurfaceDrawContext& cx, std::span<const SharedTextureSurface> run) {
    return draw_shared_texture_surfaces(cx, gpu, run);
  });
  return {};
}

}  // namespace ui
