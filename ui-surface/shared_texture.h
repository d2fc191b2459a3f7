// The element that shows a named shared texture, and the paint operation that turns it into
// a scene primitive.
//
// The element and its paint never touch the texture: they carry its name, the rectangle the
// picture is fitted into and the clip, corners and opacity of the moment to the renderer,
// which opens the texture by name when it draws the frame (surface_drawing.h). Everything
// here runs on the UI thread while a window draws.
#pragma once

#include <cstdint>
#include <string>

#include "ui/element.h"
#include "ui/geometry.h"
#include "ui/scene.h"
#include "ui/style.h"

namespace ui {

// How the source size is fitted into the element's bounds, as CSS object-fit does.
enum class TextureFit : uint8_t {
  Fill = 0,
  Contain = 1,
  Cover = 2,
  ScaleDown = 3,
  None = 4,
};

// The rectangle that a source of `source_width` x `source_height` texels takes in `bounds`
// under `fit`. Centred except for `None`; `Cover` may reach beyond the bounds.
Bounds fit_bounds(TextureFit fit, const Bounds& bounds, uint32_t source_width, uint32_t source_height);

// Adds a surface for the shared texture `name` drawn into `bounds` (logical pixels) with
// all four corners of `corner_radius` logical pixels, taking the window's scale factor,
// current clip and element opacity. A surface that does not overlap the clip is dropped.
// Callable only while the window paints.
void paint_shared_texture(Window& window, const Bounds& bounds, std::string name, float corner_radius);

// A leaf box that shows the shared texture `name`, whose size the fit assumes to be
// `source_width` x `source_height` texels. No id, no input, no hit area.
class SharedTextureElement final : public Element, public Styled<SharedTextureElement> {
 public:
  SharedTextureElement(std::string name, uint32_t source_width, uint32_t source_height, uint32_t corner_radius,
                       TextureFit fit)
      : name_(std::move(name)),
        source_width_(source_width),
        source_height_(source_height),
        corner_radius_(corner_radius),
        fit_(fit) {}

  StyleRefinement& style() { return style_; }
  const std::string& name() const { return name_; }
  uint32_t source_width() const { return source_width_; }
  uint32_t source_height() const { return source_height_; }
  uint32_t corner_radius() const { return corner_radius_; }
  TextureFit fit() const { return fit_; }

  layout::NodeId request_layout(Window& window, App& app) override;
  void paint(const Bounds& bounds, Window& window, App& app) override;

 private:
  StyleRefinement style_;
  std::string name_;
  uint32_t source_width_;
  uint32_t source_height_;
  uint32_t corner_radius_;
  TextureFit fit_;
};

inline SharedTextureElement shared_texture(std::string name, uint32_t source_width, uint32_t source_height,
                                           uint32_t corner_radius, TextureFit fit) {
  return SharedTextureElement(std::move(name), source_width, source_height, corner_radius, fit);
}

}  // namespace ui
