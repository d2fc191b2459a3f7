// The renderer's drawing of shared-texture surfaces: every surface opens its texture by name
// afresh, takes the texture's keyed mutex (key 0) for at most 2 ms and draws the whole
// texture, stretched into the surface's rectangle, as one polychrome sprite whose rounded
// corners follow the clip rectangle. It only reads the texture.
//
// A missing texture or a writer that keeps the mutex leaves the surface out of that frame
// without a report; any other failure ends the frame (the window keeps its previous one).
// Nothing survives a surface: each frame sees whichever texture carries the name then.
//
// Runs on the UI thread, inside the frame the window draws.
#pragma once

#include <span>

#include "base/error.h"
#include "platform/d3d11/d3d11.h"
#include "ui/app.h"
#include "ui/scene.h"

namespace ui {

// How long a frame waits for the writer to let go of the texture.
inline constexpr d3d11::DWORD kSurfaceAcquireWaitMs = 2;

// The device that opens and samples the shared textures: the renderer's own.
struct SurfaceDevice {
  d3d11::ComPtr<d3d11::ID3D11Device> device;
  d3d11::ComPtr<d3d11::ID3D11DeviceContext> context;
};

[[nodiscard]] base::Result<SurfaceDevice> create_surface_device();

// Draws one batch of surfaces in list order through `cx`.
[[nodiscard]] base::Result<void> draw_shared_texture_surfaces(SurfaceDrawContext& cx, const SurfaceDevice& gpu,
                                                              std::span<const SharedTextureSurface> surfaces);

// Creates the device and makes it draw the surfaces of every window of `app`.
[[nodiscard]] base::Result<void> install_shared_texture_drawing(App& app);

}  // namespace ui
