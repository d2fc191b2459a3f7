// The QPainter back end of the scene (internal to the UI layer).
#pragma once

#include <vector>

#include <QGlyphRun>
#include <QImage>

#include "base/error.h"
#include "ui/scene.h"

namespace ui::detail {

// One line of shaped text: glyph runs positioned in logical pixels from the line's start,
// their baseline at y = 0.
class GlyphLineSprite final : public SpriteSource {
 public:
  std::vector<QGlyphRun> runs;
  float baseline = 0;  // from the line box's top, logical pixels
};

// An alpha mask (an SVG rendered at its device size) drawn in the sprite's colour.
class MaskSprite final : public SpriteSource {
 public:
  explicit MaskSprite(QImage mask) : mask_(std::move(mask)) {}
  const QImage& tinted(const QColor& color) const;

 private:
  QImage mask_;
  mutable QColor tint_;
  mutable QImage tinted_;
};

// Draws the scene into `target` (ARGB32 premultiplied, device pixels). The target is cleared
// first: to `ground` when it is valid, else to transparent, or to opaque black for opaque
// windows. A target that holds only a
// part of the frame, from `origin` on, gets the same pixels there as a whole frame would;
// primitives that cannot reach it are left out.
base::Result<void> render_scene(const Scene& scene, QImage& target, float scale, const SurfaceDrawer& surfaces,
                                bool transparent, QPoint origin = {}, const QColor& ground = QColor());

// ImageData as a QImage (RGBA8888, straight alpha).
QImage to_qimage(const ImageView& view);

}  // namespace ui::detail
