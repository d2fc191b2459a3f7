// The renderer's drawing of shared-texture surfaces: every surface opens its texture by name
// afresh, takes the texture's keyed mutex (key 0) for at most 2 ms only to copy the picture
// into a staging texture of the drawing's own, lets go, and then maps the copy, scales it
// once into the device pixels where the surface shows it and draws that as one polychrome
// sprite whose rounded corners follow the clip rectangle. It only reads the texture.
//
// A missing texture or a writer that keeps the mutex leaves the surface out of that frame
// without a report; any other failure ends the frame (the window keeps its previous one).
// Nothing of the shared texture survives a surface: each frame sees whichever texture
// carries the name then. What the drawing keeps between frames is its own: the staging
// texture (made anew when the picture's size changes) and the scaled picture's buffer.
//
// Runs on the UI thread, inside the frame the window draws.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/d3d11/d3d11.h"
#include "ui-surface/picture_scaling.h"
#include "ui/app.h"
#include "ui/scene.h"

namespace ui {

// How long a frame waits for the writer to let go of the texture.
inline constexpr d3d11::DWORD kSurfaceAcquireWaitMs = 2;

// The device that opens and copies the shared textures: the renderer's own.
struct SurfaceDevice {
  d3d11::ComPtr<d3d11::ID3D11Device> device;
  d3d11::ComPtr<d3d11::ID3D11DeviceContext> context;
};

[[nodiscard]] base::Result<SurfaceDevice> create_surface_device();

class SurfaceDrawing {
 public:
  explicit SurfaceDrawing(SurfaceDevice gpu) : gpu_(std::move(gpu)) {}
  SurfaceDrawing(const SurfaceDrawing&) = delete;
  SurfaceDrawing& operator=(const SurfaceDrawing&) = delete;

  // Draws one batch of surfaces in list order through `cx`.
  [[nodiscard]] base::Result<void> draw(SurfaceDrawContext& cx, std::span<const SharedTextureSurface> surfaces);

  // A shared texture opened by name for one surface of one frame, with its keyed mutex.
  struct OpenedTexture {
    d3d11::ComPtr<d3d11::ID3D11Texture2D> texture;
    d3d11::ComPtr<d3d11::IDXGIKeyedMutex> mutex;
  };
  // The first step of drawing a surface: opens the texture `name` and readies the staging
  // texture for its picture; nothing when no texture carries the name. Takes no mutex.
  [[nodiscard]] base::Result<std::optional<OpenedTexture>> open_texture(std::string_view name);
  // The second: takes the texture's keyed mutex for at most kSurfaceAcquireWaitMs, copies
  // the picture into the staging texture, flushes and lets go again; false when the mutex
  // stayed taken (or was abandoned). The only time the mutex is held.
  [[nodiscard]] base::Result<bool> copy_picture(const OpenedTexture& opened);
  // How long the last copy that took the mutex held it (benchmarks read it).
  std::chrono::steady_clock::duration last_hold() const { return last_hold_; }
  // The third, after a copy: maps the copy, scales it into the pixels the surface shows and
  // draws it.
  [[nodiscard]] base::Result<void> draw_copy(SurfaceDrawContext& cx, const SharedTextureSurface& surface);

 private:
  base::Result<void> draw_surface(SurfaceDrawContext& cx, const SharedTextureSurface& surface);
  base::Result<void> make_staging(const d3d11::D3D11_TEXTURE2D_DESC& picture);

  SurfaceDevice gpu_;
  d3d11::ComPtr<d3d11::ID3D11Texture2D> staging_;
  uint32_t staging_width_ = 0;
  uint32_t staging_height_ = 0;
  ScaleScratch scratch_;
  std::vector<uint32_t> scaled_;
  std::chrono::steady_clock::duration last_hold_{};
};

// Creates the device and makes it draw the surfaces of every window of `app`.
[[nodiscard]] base::Result<void> install_shared_texture_drawing(App& app);

}  // namespace ui
