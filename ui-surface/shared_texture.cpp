#include "ui-surface/shared_texture.h"

#include "ui/window.h"

namespace ui {

namespace {

Bounds centred(const Bounds& bounds, float width, float height) {
  return {{bounds.origin.x + (bounds.size.width - width) * 0.5f, bounds.origin.y + (bounds.size.height - height) * 0.5f},
          {width, height}};
}

}  // namespace

// Every product divides first and multiplies second, so that the numbers match the
// renderer's on every platform; equal ratios take the second branch, where both give the
// bounds themselves.
Bounds fit_bounds(TextureFit fit, const Bounds& bounds, uint32_t source_width, uint32_t source_height) {
  const float w = static_cast<float>(source_width);
  const float h = static_cast<float>(source_height);
  const float bw = bounds.size.width;
  const float bh = bounds.size.height;
  const float ir = w / h;
  const float br = bw / bh;
  auto contain = [&] { return br > ir ? centred(bounds, w * (bh / h), bh) : centred(bounds, bw, h * (bw / w)); };
  switch (fit) {
    case TextureFit::Fill:
      return bounds;
    case TextureFit::Contain:
      return contain();
    case TextureFit::Cover:
      return br > ir ? centred(bounds, bw, h * (bw / w)) : centred(bounds, w * (bh / h), bh);
    case TextureFit::ScaleDown:
      return w > bw || h > bh ? contain() : centred(bounds, w, h);
    case TextureFit::None:
      return {bounds.origin, {w, h}};
  }
  return bounds;
}

void paint_shared_texture(Window& window, const Bounds& bounds, std::string name, float corner_radius) {
  const float s = window.scale_factor();
  SharedTextureSurface surface;
  surface.name = std::move(name);
  surface.bounds = bounds.scale(s);
  surface.content_mask = window.content_mask().scale(s);
  surface.corner_radii = Corners<float>::all(corner_radius * s);
  surface.opacity = window.element_opacity();
  // The scene drops a surface whose overlap with its clip is empty (no width or no height)
  // and otherwise gives it the next draw order, as it does for every primitive.
  window.insert_surface(std::move(surface));
}

layout::NodeId SharedTextureElement::request_layout(Window& window, App&) {
  return window.request_layout(Style::resolve(style_, window.rem_size()).layout, {});
}

void SharedTextureElement::paint(const Bounds& bounds, Window& window, App&) {
  // An element without area shows nothing. The clip test alone would not see to that: the
  // cover and none fits give a picture of full size even for an empty element.
  if (bounds.empty()) return;
  const Bounds fitted = fit_bounds(fit_, bounds, source_width_, source_height_);
  paint_shared_texture(window, fitted, name_, static_cast<float>(corner_radius_));
}

}  // namespace ui
