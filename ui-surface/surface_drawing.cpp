#include "ui-surface/surface_drawing.h"

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>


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

}  // namespace

base::Result<std::optional<SurfaceDrawing::OpenedTexture>> SurfaceDrawing::open_texture(std::string_view name_utf8) {
  // Asked anew for every surface: nothing of a surface outlives it.
  ComPtr<d3d11::ID3D11Device1> device1;
  const HRESULT queried = gpu_.device.As(&device1);
  if (d3d11::failed(queried)) return tl::unexpected(d3d_error(queried, "ID3D11Device1"));
  if (!device1) return tl::unexpected(d3d_error(d3d11::E_POINTER, "ID3D11Device1"));

  const std::u16string name = to_utf16(name_utf8);
  OpenedTexture opened;
  const HRESULT found = device1->OpenSharedResourceByName(name.c_str(), d3d11::DXGI_SHARED_RESOURCE_READ, com::iid_of<d3d11::ID3D11Texture2D>(),
                                           reinterpret_cast<void**>(opened.texture.GetAddressOf()));
  // No texture carries the name (yet, or any more): the picture is left out of this frame.
  if (d3d11::failed(found) || !opened.texture) return std::nullopt;

  const HRESULT keyed = opened.texture.As(&opened.mutex);
  if (d3d11::failed(keyed)) return tl::unexpected(d3d_error(keyed, "IDXGIKeyedMutex"));
  if (!opened.mutex) return tl::unexpected(d3d_error(d3d11::E_POINTER, "IDXGIKeyedMutex"));

  // Everything that does not need the picture happens before the mutex is taken.
  d3d11::D3D11_TEXTURE2D_DESC desc{};
  opened.texture->GetDesc(&desc);
  if (desc.Format != d3d11::DXGI_FORMAT_B8G8R8A8_UNORM) {
    return tl::unexpected(d3d_error(d3d11::E_INVALIDARG, fmt::format("texture format {}", desc.Format)));
  }
  TRY(make_staging(desc));
  return opened;
}

base::Result<bool> SurfaceDrawing::copy_picture(const OpenedTexture& opened) {
  // A writer that keeps the texture past the wait, a holder that died with it (the mutex is
  // then free but not ours) or a failure: the picture is left out of this frame only.
  if (opened.mutex->AcquireSync(0, kSurfaceAcquireWaitMs) != d3d11::S_OK) return false;
  const auto taken = std::chrono::steady_clock::now();
  gpu_.context->CopySubresourceRegion(staging_.Get(), 0, 0, 0, 0, opened.texture.Get(), 0, nullptr);
  // The flush hands the copy over before the mutex passes on.
  gpu_.context->Flush();
  // The hold ends where the release begins: the mutex is free at the release's first store,
  // and a writer it wakes may take this core before the call returns, holding it by then.
  last_hold_ = std::chrono::steady_clock::now() - taken;
  const HRESULT released = opened.mutex->ReleaseSync(0);
  if (d3d11::failed(released)) return tl::unexpected(d3d_error(released, "ReleaseSync"));
  return true;
}

base::Result<void> SurfaceDrawing::make_staging(const d3d11::D3D11_TEXTURE2D_DESC& picture) {
  if (staging_ && staging_width_ == picture.Width && staging_height_ == picture.Height) return {};
  staging_.Reset();
  d3d11::D3D11_TEXTURE2D_DESC desc{};
  desc.Width = picture.Width;
  desc.Height = picture.Height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = picture.Format;
  desc.SampleDesc.Count = 1;
  desc.SampleDesc.Quality = 0;
  desc.Usage = d3d11::D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = d3d11::D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  const HRESULT made = gpu_.device->CreateTexture2D(&desc, nullptr, staging_.GetAddressOf());
  if (d3d11::failed(made)) return tl::unexpected(d3d_error(made, "CreateTexture2D (staging)"));
  if (!staging_) return tl::unexpected(d3d_error(d3d11::E_POINTER, "CreateTexture2D (staging)"));
  staging_width_ = picture.Width;
  staging_height_ = picture.Height;
  return {};
}

base::Result<void> SurfaceDrawing::draw_copy(SurfaceDrawContext& cx, const SharedTextureSurface& surface) {
  // Only the pixels where the picture can be seen are made; the clip cuts the rest anyway.
  const PixelRect target = enclosing_pixels(surface.bounds.intersect(surface.content_mask));
  if (target.width == 0 || target.height == 0) return {};

  d3d11::D3D11_MAPPED_SUBRESOURCE mapped{};
  const HRESULT mapped_hr = gpu_.context->Map(staging_.Get(), 0, d3d11::D3D11_MAP_READ, 0, &mapped);
  if (d3d11::failed(mapped_hr)) return tl::unexpected(d3d_error(mapped_hr, "Map"));
  if (mapped.pData == nullptr) {
    gpu_.context->Unmap(staging_.Get(), 0);
    return tl::unexpected(d3d_error(d3d11::E_POINTER, "Map"));
  }
  const BgraPicture picture{static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch, staging_width_,
                            staging_height_};
  scale_picture(picture, surface.bounds, target, scratch_, scaled_);
  gpu_.context->Unmap(staging_.Get(), 0);

  // The picture is already the size it is shown at: the sprite covers exactly its pixels,
  // and the clip rectangle still gives the corners.
  PolychromeSpritePrimitive sprite;
  sprite.order = surface.order;
  sprite.corner_mode = 1;  // round the clip rectangle's corners, where the viewer sees them
  sprite.grayscale = false;
  sprite.opacity = surface.opacity;
  const Size size{static_cast<float>(target.width), static_cast<float>(target.height)};
  sprite.bounds = {{static_cast<float>(target.x), static_cast<float>(target.y)}, size};
  sprite.content_mask = surface.content_mask;
  sprite.corner_radii = surface.corner_radii;
  sprite.tile = {{0, 0}, size};
  const ImageView image{reinterpret_cast<const uint8_t*>(scaled_.data()), static_cast<int>(target.width),
                        static_cast<int>(target.height), static_cast<int>(target.width * 4),
                        ImageView::Format::Bgra8Premultiplied};
  cx.draw_polychrome_sprite(sprite, image);
  return {};
}

base::Result<void> SurfaceDrawing::draw_surface(SurfaceDrawContext& cx, const SharedTextureSurface& surface) {
  const std::optional<OpenedTexture> opened = TRY(open_texture(surface.name));
  if (!opened) return {};
  const bool copied = TRY(copy_picture(*opened));
  if (!copied) return {};
  return draw_copy(cx, surface);
}

base::Result<void> SurfaceDrawing::draw(SurfaceDrawContext& cx, std::span<const SharedTextureSurface> surfaces) {
  for (const SharedTextureSurface& surface : surfaces) {
    TRY_CONTEXT(draw_surface(cx, surface), fmt::format("shared texture surface \"{}\"", surface.name));
  }
  return {};
}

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

base::Result<void> install_shared_texture_drawing(App& app) {
  SurfaceDevice gpu = TRY_CONTEXT(create_surface_device(), "shared texture drawing");
  auto drawing = std::make_shared<SurfaceDrawing>(std::move(gpu));
  app.set_surface_drawer([drawing](SurfaceDrawContext& cx, std::span<const SharedTextureSurface> run) {
    return drawing->draw(cx, run);
  });
  return {};
}

}  // namespace ui
