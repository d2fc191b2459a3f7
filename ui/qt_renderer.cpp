/*
 * Rasterizes a Scene into a QImage with QPainter. render_scene fills the target, then walks the
 * scene's batches in order. It calls Painter::enter with each primitive's order so that opacity
 * layers and rounded clips open and close around the primitives inside them, skips primitives
 * outside the drawn part, and hands surfaces to the caller's drawer one at a time. Painter draws
 * each primitive under a rectangular clip and cuts it to the open rounded clips. Open layers
 * render into their own images, composited with the group's opacity when closed. Shadows come from
 * a process-wide cache of blurred images.
 */
#include "ui/qt_renderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>

#include <QPainter>
#include <QPainterPath>
#include <QRegion>

namespace ui::detail {

namespace {

// Each channel is clamped to 0..1 and the opacity multiplies alpha: alpha 0.8 at opacity 0.5 gives
// 0.4.
QColor to_qcolor(Rgba c, float opacity = 1) {
  return QColor::fromRgbF(std::clamp(c.r, 0.0f, 1.0f), std::clamp(c.g, 0.0f, 1.0f), std::clamp(c.b, 0.0f, 1.0f),
                          std::clamp(c.a * opacity, 0.0f, 1.0f));
}

QRectF to_qrect(const Bounds& b) { return QRectF(b.origin.x, b.origin.y, b.size.width, b.size.height); }

// An edge that misses a whole device pixel only by the rounding of logical to device pixels
// (x / scale * scale) lands on it, so that rectangles meant to be pixel-exact (the QR code's
// modules) get no faint antialiased seam.
float snap_edge(float v) {
  // 2.9996 snaps to 3, while 2.99 is left as it is.
  const float whole = std::round(v);
  return std::abs(v - whole) < 1e-3f ? whole : v;
}
// Width and height come from the snapped edges, so both sides of the rectangle land on whole
// pixels together.
QRectF to_snapped_qrect(const Bounds& b) {
  const float left = snap_edge(b.left());
  const float top = snap_edge(b.top());
  return QRectF(left, top, snap_edge(b.right()) - left, snap_edge(b.bottom()) - top);
}

// Each radius is limited to 0 and half the shorter side: in a 40×10 box a radius of 8 becomes 5,
// and a negative one becomes 0.
Corners<float> clamp_radii(Corners<float> r, const Bounds& b) {
  float m = std::max(0.0f, std::min(b.size.width, b.size.height) / 2);
  return {std::clamp(r.top_left, 0.0f, m), std::clamp(r.top_right, 0.0f, m), std::clamp(r.bottom_right, 0.0f, m),
          std::clamp(r.bottom_left, 0.0f, m)};
}

bool no_radii(const Corners<float>& r) {
  return r.top_left <= 0 && r.top_right <= 0 && r.bottom_right <= 0 && r.bottom_left <= 0;
}

// Starts just after the top-left arc and runs clockwise; each arcTo sweeps -90 degrees (clockwise
// in Qt's angles) inside the corner's 2r square, and a zero radius skips the arc, leaving a square
// corner.
QPainterPath rounded_path(const Bounds& b, Corners<float> radii) {
  QPainterPath path;
  Corners<float> r = clamp_radii(radii, b);
  QRectF q = to_qrect(b);
  if (no_radii(r)) {
    path.addRect(q);
    return path;
  }
  const qreal l = q.left(), t = q.top(), rt = q.right(), bm = q.bottom();
  path.moveTo(l + r.top_left, t);
  path.lineTo(rt - r.top_right, t);
  if (r.top_right > 0) path.arcTo(QRectF(rt - 2 * r.top_right, t, 2 * r.top_right, 2 * r.top_right), 90, -90);
  path.lineTo(rt, bm - r.bottom_right);
  if (r.bottom_right > 0) {
    path.arcTo(QRectF(rt - 2 * r.bottom_right, bm - 2 * r.bottom_right, 2 * r.bottom_right, 2 * r.bottom_right), 0,
               -90);
  }
  path.lineTo(l + r.bottom_left, bm);
  if (r.bottom_left > 0) {
    path.arcTo(QRectF(l, bm - 2 * r.bottom_left, 2 * r.bottom_left, 2 * r.bottom_left), 270, -90);
  }
  path.lineTo(l, t + r.top_left);
  if (r.top_left > 0) path.arcTo(QRectF(l, t, 2 * r.top_left, 2 * r.top_left), 180, -90);
  path.closeSubpath();
  return path;
}

// Three box blurs of the premultiplied pixels approximate a Gaussian of sigma `sigma`.
void blur(QImage& image, float sigma) {
  // Sigma below 0.5 leaves the image as it is. Each of three rounds runs a horizontal then a
  // vertical pass, the first m rounds with box width wl and the rest with wl+2. For sigma 2, ideal
  // is sqrt(17)≈4.12, wl is 3 (made odd), wu is 5, mi is (48-27-36-9)/-16 = 1.5, and m is 2, so
  // the boxes are 3, 3 and 5 (radii 1, 1 and 2).
  if (sigma < 0.5f) return;
  const int w = image.width();
  const int h = image.height();
  // Box widths for three passes (the standard approximation).
  const float ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
  int wl = static_cast<int>(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const float mi = (12 * sigma * sigma - 3 * wl * wl - 4 * 3 * wl - 3 * 3) / (-4 * wl - 4);
  const int m = static_cast<int>(std::lround(mi));
  // Unpadded scratch of w*h pixels; results are copied back with the image's stride.
  std::vector<uint32_t> tmp(static_cast<size_t>(w) * h);
  auto* px = reinterpret_cast<uint32_t*>(image.bits());
  const int stride = static_cast<int>(image.bytesPerLine() / 4);
  // A running sum over one row or column. acc starts as the window around index 0, and for each
  // output the entering sample is added and the leaving one subtracted. Samples outside the line
  // count as zero, so edges fade toward transparent. Each of the four 8-bit channels is summed
  // separately, and the averages are rounded and clamped to 0..255.
  auto pass = [&](int radius, bool horizontal) {
    const int len = horizontal ? w : h;
    const int lines = horizontal ? h : w;
    const float inv = 1.0f / static_cast<float>(2 * radius + 1);
    std::vector<uint32_t> line(len);
    for (int j = 0; j < lines; ++j) {
      // The line is copied out first, so add reads contiguous memory in either direction.
      for (int i = 0; i < len; ++i) line[i] = horizontal ? px[j * stride + i] : px[i * stride + j];
      float acc[4] = {0, 0, 0, 0};
      auto add = [&](int i, float sign) {
        if (i < 0 || i >= len) return;
        uint32_t v = line[i];
        for (int c = 0; c < 4; ++c) acc[c] += sign * static_cast<float>((v >> (8 * c)) & 0xFF);
      };
      for (int i = -radius; i <= radius; ++i) add(i, 1);
      for (int i = 0; i < len; ++i) {
        uint32_t out = 0;
        for (int c = 0; c < 4; ++c) {
          int v = static_cast<int>(std::lround(acc[c] * inv));
          out |= static_cast<uint32_t>(std::clamp(v, 0, 255)) << (8 * c);
        }
        if (horizontal) {
          tmp[static_cast<size_t>(j) * w + i] = out;
        } else {
          tmp[static_cast<size_t>(i) * w + j] = out;
        }
        add(i + radius + 1, 1);
        add(i - radius, -1);
      }
    }
    // Copied back row by row because the image's rows may be padded to bytesPerLine.
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) px[y * stride + x] = tmp[static_cast<size_t>(y) * w + x];
    }
  };
  for (int k = 0; k < 3; ++k) {
    int box = k < m ? wl : wu;
    int radius = (box - 1) / 2;
    pass(radius, true);
    pass(radius, false);
  }
}

// Blurred shadow images, kept while frames keep asking for them.
class ShadowCache {
 public:
  // The shape is blurred with sigma at half the blur radius, in an image padded by 3 sigma per
  // side so the blur's tail fits; `origin` receives the image's top left in frame coordinates.
  // Blur radius 8 gives sigma 4 and pad 12, so a 100×40 shadow becomes a 124×64 image placed 12
  // pixels up and left.
  const QImage& get(const ShadowPrimitive& s, QPointF& origin) {
    const float sigma = s.blur_radius / 2;
    const int pad = static_cast<int>(std::ceil(sigma * 3));
    const int w = static_cast<int>(std::ceil(s.bounds.size.width)) + 2 * pad;
    const int h = static_cast<int>(std::ceil(s.bounds.size.height)) + 2 * pad;
    origin = QPointF(s.bounds.origin.x - pad, s.bounds.origin.y - pad);
    // The position is not in the key, so the same shadow drawn elsewhere reuses its image.
    auto key = std::make_tuple(w, h, s.bounds.size.width, s.bounds.size.height, s.corner_radii.top_left,
                               s.corner_radii.top_right, s.corner_radii.bottom_right, s.corner_radii.bottom_left,
                               s.blur_radius, s.color.r, s.color.g, s.color.b, s.color.a);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        // A hit moves to the front, so the back always holds the least recently used image.
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    // At least 1×1, so a zero-sized shadow still gets a valid image.
    QImage image(std::max(1, w), std::max(1, h), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      Bounds local{{static_cast<float>(pad), static_cast<float>(pad)}, s.bounds.size};
      p.fillPath(rounded_path(local, s.corner_radii), to_qcolor(s.color));
    }
    blur(image, sigma);
    entries_.emplace_front(key, std::move(image));
    // At most 64 images are kept; a miss past that drops the least recently used.
    if (entries_.size() > 64) entries_.pop_back();
    return entries_.front().second;
  }

 private:
  using Key = std::tuple<int, int, float, float, float, float, float, float, float, float, float, float, float>;
  std::list<std::pair<Key, QImage>> entries_;
};

// One cache for the whole process, shared by every render.
ShadowCache& shadow_cache() {
  static ShadowCache cache;
  return cache;
}

QPainterPath path_of(const PathPrimitive& p) {
  QPainterPath path;
  // Nonzero winding, so overlapping subpaths fill as one.
  path.setFillRule(Qt::WindingFill);
  for (const PathVerb& v : p.verbs) {
    switch (v.kind) {
      case PathVerb::Kind::MoveTo:
        path.moveTo(v.p[0].x, v.p[0].y);
        break;
      case PathVerb::Kind::LineTo:
        path.lineTo(v.p[0].x, v.p[0].y);
        break;
      case PathVerb::Kind::QuadTo:
        path.quadTo(v.p[0].x, v.p[0].y, v.p[1].x, v.p[1].y);
        break;
      case PathVerb::Kind::CubicTo:
        path.cubicTo(v.p[0].x, v.p[0].y, v.p[1].x, v.p[1].y, v.p[2].x, v.p[2].y);
        break;
      case PathVerb::Kind::Close:
        path.closeSubpath();
        break;
    }
  }
  return path;
}

// A device-pixel rectangle that holds `b` entirely.
QRect enclosing(const Bounds& b) {
  // The 1e-3 tolerance keeps an edge a hair past a whole pixel from adding a pixel: right 10.0004
  // gives 10, not 11.
  const int l = static_cast<int>(std::floor(b.left() + 1e-3f));
  const int t = static_cast<int>(std::floor(b.top() + 1e-3f));
  const int r = static_cast<int>(std::ceil(b.right() - 1e-3f));
  const int bm = static_cast<int>(std::ceil(b.bottom() - 1e-3f));
  return QRect(l, t, std::max(0, r - l), std::max(0, bm - t));
}

// Draws through one painter at a time, p_: the root painter on the target, an open layer's
// painter, or the scratch painter of a corner piece. Callers must call enter with each primitive's
// order, in rising order, before drawing it.
class Painter final : public SurfaceDrawContext {
 public:
  // `target` holds the frame's device pixels from `origin` on.
  Painter(QImage& target, QPoint origin, float scale, std::span<const PrimitiveGroup> groups)
      : root_(&target), target_rect_(origin, target.size()), scale_(scale), groups_(groups) {
    hint(root_);
    // Primitives stay in frame coordinates; the translation puts the frame's `origin` at the
    // target's top left.
    if (!origin.isNull()) root_.translate(-origin.x(), -origin.y());
    use(&root_);
  }
  // Composites any layers still open, so an early return still finishes the image.
  ~Painter() override { finish(); }

  // Opens the groups that start at or before `order` and closes those that ended before it.
  void enter(uint32_t order) {
    while (!open_.empty() && groups_[open_.back().group].last_order < order) close_group();
    while (next_group_ < groups_.size() && groups_[next_group_].first_order <= order) open_group(next_group_++);
  }

  // Composites what is still open.
  void finish() {
    while (!open_.empty()) close_group();
  }

  // The cut uses an extent that reaches twice the blur radius out from the shape, limited to the
  // content mask; the cached image is drawn at its padded origin.
  void shadow(const ShadowPrimitive& s) {
    const float reach = s.blur_radius * 2;
    const Bounds extent{{s.bounds.origin.x - reach, s.bounds.origin.y - reach},
                        {s.bounds.size.width + 2 * reach, s.bounds.size.height + 2 * reach}};
    QPointF origin;
    const QImage& image = shadow_cache().get(s, origin);
    auto draw = [&] {
      clip(s.content_mask);
      p_->setOpacity(own(s.opacity));
      p_->drawImage(origin, image);
      p_->setOpacity(1);
    };
    cut(extent.intersect(s.content_mask), draw);
  }

  // With no rounded corner, the background is a pixel-snapped rectangle; otherwise it is the
  // rounded path. The border is the ring between the outer shape and the inset inner shape. Each
  // inner radius is the outer one less the wider of its two borders: outer 10 with left 2 and top
  // 4 leaves 6.
  void quad(const QuadPrimitive& q) {
    cut(q.bounds.intersect(q.content_mask), [&] {
      clip(q.content_mask);
      const Edges<float>& bw = q.border_widths;
      const bool border =
          (bw.top > 0 || bw.right > 0 || bw.bottom > 0 || bw.left > 0) && !q.border_color.transparent();
      if (!q.background.transparent()) {
        if (no_radii(q.corner_radii)) {
          p_->fillRect(to_snapped_qrect(q.bounds), to_qcolor(q.background, own(q.opacity)));
        } else {
          p_->fillPath(rounded_path(q.bounds, q.corner_radii), to_qcolor(q.background, own(q.opacity)));
        }
      }
      if (border) {
        Corners<float> outer_r = clamp_radii(q.corner_radii, q.bounds);
        Bounds inner{{q.bounds.origin.x + bw.left, q.bounds.origin.y + bw.top},
                     {std::max(0.0f, q.bounds.size.width - bw.left - bw.right),
                      std::max(0.0f, q.bounds.size.height - bw.top - bw.bottom)}};
        Corners<float> inner_r{std::max(0.0f, outer_r.top_left - std::max(bw.left, bw.top)),
                               std::max(0.0f, outer_r.top_right - std::max(bw.right, bw.top)),
                               std::max(0.0f, outer_r.bottom_right - std::max(bw.right, bw.bottom)),
                               std::max(0.0f, outer_r.bottom_left - std::max(bw.left, bw.bottom))};
        QPainterPath ring = rounded_path(q.bounds, outer_r);
        // When the borders fill the whole box, the inner shape is empty and the ring is the whole
        // outer shape.
        if (!inner.empty()) ring.addPath(rounded_path(inner, inner_r));
        // Odd-even makes the inner shape a hole.
        ring.setFillRule(Qt::OddEvenFill);
        p_->fillPath(ring, to_qcolor(q.border_color, own(q.opacity)));
      }
    });
  }

  void path(const PathPrimitive& p) {
    cut(p.bounds.intersect(p.content_mask), [&] {
      clip(p.content_mask);
      QPainterPath path = path_of(p);
      QColor color = to_qcolor(p.color, own(p.opacity));
      // Without a stroke the path is filled with winding fill; otherwise it is stroked with the
      // given width, cap and join.
      if (!p.stroke) {
        p_->fillPath(path, color);
        return;
      }
      QPen pen(color);
      pen.setWidthF(p.stroke->width);
      switch (p.stroke->cap) {
        case LineCap::Butt:
          pen.setCapStyle(Qt::FlatCap);
          break;
        case LineCap::Round:
          pen.setCapStyle(Qt::RoundCap);
          break;
        case LineCap::Square:
          pen.setCapStyle(Qt::SquareCap);
          break;
      }
      switch (p.stroke->join) {
        case LineJoin::Miter:
          pen.setJoinStyle(Qt::MiterJoin);
          // Qt measures the miter from the join point in pen widths, which is half the
          // ratio of miter length to stroke width.
          pen.setMiterLimit(p.stroke->miter_limit / 2);
          break;
        case LineJoin::Round:
          pen.setJoinStyle(Qt::RoundJoin);
          break;
        case LineJoin::Bevel:
          pen.setJoinStyle(Qt::BevelJoin);
          break;
      }
      p_->strokePath(path, pen);
    });
  }

  void underline(const UnderlinePrimitive& u) {
    cut(u.bounds.intersect(u.content_mask), [&] {
      clip(u.content_mask);
      p_->fillRect(to_qrect(u.bounds), to_qcolor(u.color, own(u.opacity)));
    });
  }

  void monochrome(const MonochromeSpritePrimitive& m) {
    cut(m.bounds.intersect(m.content_mask), [&] {
      clip(m.content_mask);
      // Glyph runs are drawn in logical units, scaled by scale_ from the bounds' origin with the
      // baseline offset. Mask sprites are drawn as their cached tinted image. Any other source
      // draws nothing.
      if (auto* glyphs = dynamic_cast<const GlyphLineSprite*>(m.source.get())) {
        p_->save();
        p_->translate(m.bounds.origin.x, m.bounds.origin.y);
        p_->scale(scale_, scale_);
        p_->setPen(to_qcolor(m.color, own(m.opacity)));
        for (const QGlyphRun& run : glyphs->runs) p_->drawGlyphRun(QPointF(0, glyphs->baseline), run);
        p_->restore();
      } else if (auto* mask = dynamic_cast<const MaskSprite*>(m.source.get())) {
        p_->setOpacity(own(m.opacity));
        p_->drawImage(to_qrect(m.bounds), mask->tinted(to_qcolor(m.color)));
        p_->setOpacity(1);
      }
    });
  }

  void polychrome(const PolychromeSpritePrimitive& s) {
    // A sprite with no image draws nothing.
    if (!s.image) return;
    draw_polychrome_sprite(s, s.image->view());
  }

  // SurfaceDrawContext
  void draw_polychrome_sprite(const PolychromeSpritePrimitive& s, const ImageView& view) override {
    // A sprite is already drawn as a filled shape: the rounded clips whose corners it
    // reaches join that shape.
    std::vector<const RoundedClip*> clips;
    const Bounds extent = s.bounds.intersect(s.content_mask);
    for (const Open& o : open_) {
      if (!o.clip) continue;
      for (const RoundedClip::Corner& c : o.clip->corners) {
        // The break adds each clip once, even when the extent reaches several of its corners.
        if (c.touched_by(extent)) {
          clips.push_back(&*o.clip);
          break;
        }
      }
    }
    draw_sprite(s, view, clips);
  }
  float scale_factor() const override { return scale_; }

 private:
  // A rounded clip with what the cut of each primitive needs worked out once.
  struct RoundedClip {
    Bounds bounds;
    Corners<float> radii;  // clamped to the rectangle
    struct Corner {
      Bounds square;
      float radius = 0;
      bool right = false, bottom = false;
      QRect px;  // the device pixels of the square

      // Whether `extent` reaches outside the rounded edge in this corner.
      bool touched_by(const Bounds& extent) const {
        if (square.empty() || px.isEmpty()) return false;
        const Bounds part = square.intersect(extent);
        if (part.empty()) return false;
        // The part's point nearest the rectangle's corner: within the arc (less a pixel for
        // the antialiased edge), the primitive never reaches outside the rounded rectangle.
        const float qx = right ? part.right() : part.left();
        const float qy = bottom ? part.bottom() : part.top();
        const float cx = right ? square.left() : square.right();
        const float cy = bottom ? square.top() : square.bottom();
        const float reach = radius - 1;
        // Radius 10 in a top-left square at (0,0) has its arc centre at (10,10); a part starting
        // at (3,3) is about 9.9 from it, past the reach of 9, so the corner is touched.
        return (qx - cx) * (qx - cx) + (qy - cy) * (qy - cy) > reach * reach;
      }
    };
    std::array<Corner, 4> corners;
    // An extent within these columns or within these rows misses every corner.
    float inner_left = 0, inner_right = 0, inner_top = 0, inner_bottom = 0;

    // Each corner's square has the corner's clamped radius as its side and sits flush in that
    // corner; a zero radius gives an empty square that is never touched.
    RoundedClip(const Bounds& b, const Corners<float>& corner_radii) : bounds(b), radii(clamp_radii(corner_radii, b)) {
      const Corners<float>& r = radii;
      corners = {Corner{{{b.left(), b.top()}, {r.top_left, r.top_left}}, r.top_left, false, false, {}},
                 Corner{{{b.right() - r.top_right, b.top()}, {r.top_right, r.top_right}}, r.top_right, true, false, {}},
                 Corner{{{b.right() - r.bottom_right, b.bottom() - r.bottom_right}, {r.bottom_right, r.bottom_right}},
                        r.bottom_right, true, true, {}},
                 Corner{{{b.left(), b.bottom() - r.bottom_left}, {r.bottom_left, r.bottom_left}}, r.bottom_left,
                        false, true, {}}};
      for (Corner& c : corners) c.px = enclosing(c.square);
      inner_left = b.left() + std::max(r.top_left, r.bottom_left);
      inner_right = b.right() - std::max(r.top_right, r.bottom_right);
      inner_top = b.top() + std::max(r.top_left, r.top_right);
      inner_bottom = b.bottom() - std::max(r.bottom_left, r.bottom_right);
    }
    // What a cut removes is outside this path (with the corner's square added).
    const QPainterPath& outside() const {
      // Built once, on first use, and then shared by every cut through this clip.
      if (outside_.isEmpty()) {
        outside_.setFillRule(Qt::OddEvenFill);
        outside_.addPath(rounded_path(bounds, radii));
      }
      return outside_;
    }
    // True when the extent lies within the columns between the corners or within the rows between
    // them.
    bool misses_corners(const Bounds& extent) const {
      return (extent.left() >= inner_left && extent.right() <= inner_right) ||
             (extent.top() >= inner_top && extent.bottom() <= inner_bottom);
    }

   private:
    mutable QPainterPath outside_;  // made by the first cut
  };

  // An open group: a layer (opacity) or a rounded clip.
  struct Open {
    size_t group;
    std::optional<RoundedClip> clip;
    std::unique_ptr<QImage> image;  // the layer's pixels, its top left at `origin` (the painter keeps its address)
    std::unique_ptr<QPainter> painter;
    QPoint origin;
    // The painter that was drawing before this group opened, restored when it closes.
    QPainter* parent = nullptr;
    // divisor_ as it was before the group opened, restored when it closes.
    float divisor = 1;
  };

  static void hint(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::TextAntialiasing);
  }

  // A primitive's opacity inside the open layers: theirs is applied when they are composited.
  float own(float opacity) const { return divisor_ == 1 ? opacity : opacity / divisor_; }

  // An opacity group gets a transparent image covering its bounds within the target (at least
  // 1×1), with a painter translated so frame coordinates still apply; later primitives draw into
  // it and divisor_ takes in its opacity. A clip group only records a RoundedClip for cut to
  // consult.
  void open_group(size_t index) {
    const PrimitiveGroup& g = groups_[index];
    Open o;
    o.group = index;
    o.parent = p_;
    o.divisor = divisor_;
    if (g.kind == PrimitiveGroup::Kind::Opacity) {
      const QRect area = enclosing(g.bounds).intersected(target_rect_);
      o.origin = area.topLeft();
      o.image = std::make_unique<QImage>(std::max(1, area.width()), std::max(1, area.height()),
                                         QImage::Format_ARGB32_Premultiplied);
      o.image->fill(Qt::transparent);
      o.painter = std::make_unique<QPainter>(o.image.get());
      hint(*o.painter);
      o.painter->translate(-o.origin.x(), -o.origin.y());
      use(o.painter.get());
      divisor_ *= g.opacity;
    } else {
      o.clip.emplace(g.bounds, g.corner_radii);
    }
    open_.push_back(std::move(o));
  }

  // Groups close in reverse order. The parent painter and divisor are restored first; a layer's
  // image is then drawn at its origin with the group's opacity.
  void close_group() {
    Open o = std::move(open_.back());
    open_.pop_back();
    use(o.parent);
    divisor_ = o.divisor;
    if (!o.painter) return;
    o.painter->end();
    // Clipping is switched off so that the last primitive's clip does not cut the layer.
    p_->setClipping(false);
    p_->setOpacity(groups_[o.group].opacity);
    p_->drawImage(o.origin, *o.image);
    p_->setOpacity(1);
    p_->setClipping(true);
  }

  // Draws through `draw` (which sets its own rectangular clip) and cuts the result to every
  // open rounded clip, as nested overflow clipping does. Away from the clips' corners the
  // rectangle cut is exact; in a corner that `extent` reaches, the primitive is drawn into a
  // small image of that corner whose pixels outside the rounded edges are then removed with
  // antialiasing (the painter's own clip paths are not antialiased). Corners that overlap are
  // cut as one piece, so that no pixel is drawn twice.
  template <typename Draw>
  void cut(const Bounds& whole, Draw&& draw) {
    // Only corners in the part of the frame being drawn matter.
    const Bounds extent = whole.intersect(Bounds{{static_cast<float>(target_rect_.x()), static_cast<float>(target_rect_.y())},
                                                 {static_cast<float>(target_rect_.width()),
                                                  static_cast<float>(target_rect_.height())}});
    struct Piece {
      QRect px;
      std::vector<const RoundedClip*> clips;
    };
    std::vector<Piece> pieces;
    // Each touched corner's pixel square is merged with every piece it overlaps, and the scan
    // restarts after each merge because the grown rectangle may now meet pieces it missed; the
    // merged piece carries every clip of the pieces it swallowed.
    for (const Open& o : open_) {
      if (!o.clip || o.clip->misses_corners(extent)) continue;
      for (const RoundedClip::Corner& c : o.clip->corners) {
        if (!c.touched_by(extent)) continue;
        Piece piece{c.px, {&*o.clip}};
        for (size_t i = 0; i < pieces.size();) {
          if (!pieces[i].px.intersects(piece.px)) {
            ++i;
            continue;
          }
          piece.px |= pieces[i].px;
          for (const RoundedClip* other : pieces[i].clips) {
            if (std::find(piece.clips.begin(), piece.clips.end(), other) == piece.clips.end()) {
              piece.clips.push_back(other);
            }
          }
          pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i));
          i = 0;
        }
        pieces.push_back(std::move(piece));
      }
    }
    // No rounded corner is reached, so a single ordinary draw is exact.
    if (pieces.empty()) {
      draw();
      return;
    }
    // First pass: draw everything but the pieces. rest is the extent's pixels, grown by one for
    // antialiasing, minus each piece, and clip() intersects each primitive's rectangle with it.
    QRegion rest(enclosing(extent).adjusted(-1, -1, 1, 1));
    for (const Piece& piece : pieces) rest -= piece.px;
    exclude_ = &rest;
    draw();
    exclude_ = nullptr;

    QPainter* main = p_;
    // Second pass, per piece: the primitive is drawn again into the reused scratch image corner_,
    // which is replaced only when the size changes. DestinationOut then erases, with antialiasing,
    // whatever lies outside each clip's rounded shape.
    for (const Piece& piece : pieces) {
      const QRect& px = piece.px;
      if (corner_.size() != px.size()) corner_ = QImage(px.size(), QImage::Format_ARGB32_Premultiplied);
      QImage& corner = corner_;
      corner.fill(Qt::transparent);
      {
        QPainter cp(&corner);
        hint(cp);
        cp.translate(-px.x(), -px.y());
        use(&cp);
        draw();
        // p_ is set back before cp ends, so nothing outside this block draws through the scratch
        // painter.
        use(main);
        cp.setClipping(false);
        cp.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        for (const RoundedClip* c : piece.clips) {
          QPainterPath cut_away = c->outside();
          // With odd-even fill, the rounded shape plus the piece's rectangle covers the part of
          // the rectangle outside the shape, which is what gets erased.
          cut_away.addRect(QRectF(px));
          cp.fillPath(cut_away, Qt::black);
        }
      }
      // The corner image is already cut, so it is drawn with clipping off.
      p_->setClipping(false);
      p_->drawImage(px.topLeft(), corner);
      p_->setClipping(true);
    }
  }
  // The painter drawing from now on; its clip is not known.
  void use(QPainter* p) {
    p_ = p;
    clip_known_ = false;
  }

  // Primitives in a row mostly share their content mask: the painter keeps the last one.
  void clip(const Bounds& mask) {
    if (exclude_) {
      p_->setClipRect(to_qrect(mask));
      p_->setClipRegion(*exclude_, Qt::IntersectClip);
      clip_known_ = false;
      return;
    }
    if (clip_known_ && mask == clip_) return;
    p_->setClipRect(to_qrect(mask));
    clip_ = mask;
    clip_known_ = true;
  }

  // The fill shape is the rounded rectangle of the bounds, or of the content mask when corner_mode
  // is 1. It is intersected with the mask-and-bounds rectangle and with each passed rounded clip.
  // The brush maps the tile to the bounds: tile 0,0,16,16 at bounds (100,50) 32×32 scales by 2, so
  // image pixel (8,8) lands at (116,66).
  void draw_sprite(const PolychromeSpritePrimitive& s, const ImageView& view, std::span<const RoundedClip* const> clips) {
    QImage image = to_qimage(view);
    if (image.isNull() || s.bounds.empty()) return;
    clip_known_ = false;
    if (s.grayscale) image = image.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_ARGB32);
    // An empty tile means the whole image.
    Bounds tile = s.tile.empty() ? Bounds{{0, 0}, {static_cast<float>(view.width), static_cast<float>(view.height)}}
                                 : s.tile;
    // The shape already holds the content mask, so the rectangle clip is dropped; during a cut's
    // first pass, rest takes its place.
    p_->setClipping(false);
    if (exclude_) p_->setClipRegion(*exclude_);
    // The sprite covers its own rectangle, cut by the clip; the corner mode picks which of
    // the two gets the rounded corners.
    const Bounds& rounded = s.corner_mode == 1 ? s.content_mask : s.bounds;
    QPainterPath shape = rounded_path(rounded, s.corner_radii);
    QPainterPath mask_path;
    mask_path.addRect(to_qrect(s.content_mask.intersect(s.bounds)));
    shape = shape.intersected(mask_path);
    for (const RoundedClip* c : clips) shape = shape.intersected(rounded_path(c->bounds, c->radii));
    QBrush brush(image);
    QTransform t;
    t.translate(s.bounds.origin.x, s.bounds.origin.y);
    t.scale(s.bounds.size.width / tile.size.width, s.bounds.size.height / tile.size.height);
    t.translate(-tile.origin.x, -tile.origin.y);
    brush.setTransform(t);
    p_->setOpacity(own(s.opacity));
    p_->fillPath(shape, brush);
    p_->setOpacity(1);
    p_->setClipping(true);
  }

  QPainter root_;
  QPainter* p_ = nullptr;
  QRect target_rect_;
  float scale_;
  std::span<const PrimitiveGroup> groups_;
  size_t next_group_ = 0;
  std::vector<Open> open_;
  float divisor_ = 1;
  // Set only during a cut's first pass; it points at that pass's rest region.
  const QRegion* exclude_ = nullptr;
  bool clip_known_ = false;  // p_ clips to clip_
  Bounds clip_;
  // Reused across cuts and pieces to avoid a new allocation for each corner.
  QImage corner_;  // reused for the corners of rounded clips
};

}  // namespace

// Recolors only when the color differs from the last one. SourceIn keeps the mask's alpha and
// replaces its color.
const QImage& MaskSprite::tinted(const QColor& color) const {
  if (tinted_.isNull() || color != tint_) {
    tinted_ = mask_.copy();
    QPainter p(&tinted_);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted_.rect(), color);
    tint_ = color;
  }
  return tinted_;
}

// Missing data or a non-positive size gives a null image. Otherwise the QImage uses view.data in
// place (this constructor does not copy), so the pixels must stay valid while the image is used.
QImage to_qimage(const ImageView& view) {
  if (view.data == nullptr || view.width <= 0 || view.height <= 0) return {};
  QImage::Format format = QImage::Format_RGBA8888;
  switch (view.format) {
    case ImageView::Format::Bgra8:
      format = QImage::Format_ARGB32;
      break;
    case ImageView::Format::Bgra8Premultiplied:
      format = QImage::Format_ARGB32_Premultiplied;
      break;
    case ImageView::Format::Rgba8:
      format = QImage::Format_RGBA8888;
      break;
  }
  return QImage(view.data, view.width, view.height, view.stride, format);
}

base::Result<void> render_scene(const Scene& scene, QImage& target, float scale, const SurfaceDrawer& surfaces,
                                bool transparent, QPoint origin, const QColor& ground) {
  // A valid ground color fills the target; otherwise it is transparent or black, as `transparent`
  // asks.
  if (ground.isValid()) {
    target.fill(ground);
  } else {
    target.fill(transparent ? Qt::transparent : Qt::black);
  }
  Painter painter(target, origin, scale, scene.groups());
  const Bounds part{{static_cast<float>(origin.x()), static_cast<float>(origin.y())},
                     {static_cast<float>(target.width()), static_cast<float>(target.height())}};
  for (const Scene::Batch& batch : scene.batches()) {
    auto each = [&](const auto& list, auto&& draw) {
      for (size_t i = batch.begin; i < batch.end; ++i) {
        // enter runs even for skipped primitives, so groups open and close at the right orders.
        painter.enter(list[i].order);
        if (scene.extent(batch.kind, i).intersect(part).empty()) continue;
        draw(list[i]);
      }
    };
    switch (batch.kind) {
      case PrimitiveKind::Shadow:
        each(scene.shadows(), [&](const ShadowPrimitive& p) { painter.shadow(p); });
        break;
      case PrimitiveKind::Quad:
        each(scene.quads(), [&](const QuadPrimitive& p) { painter.quad(p); });
        break;
      case PrimitiveKind::Path:
        each(scene.paths(), [&](const PathPrimitive& p) { painter.path(p); });
        break;
      case PrimitiveKind::Underline:
        each(scene.underlines(), [&](const UnderlinePrimitive& p) { painter.underline(p); });
        break;
      case PrimitiveKind::MonochromeSprite:
        each(scene.monochrome_sprites(), [&](const MonochromeSpritePrimitive& p) { painter.monochrome(p); });
        break;
      case PrimitiveKind::PolychromeSprite:
        each(scene.polychrome_sprites(), [&](const PolychromeSpritePrimitive& p) { painter.polychrome(p); });
        break;
      case PrimitiveKind::Surface:
        // One at a time, so that each is drawn inside the groups it belongs to.
        for (size_t i = batch.begin; i < batch.end; ++i) {
          painter.enter(scene.surfaces()[i].order);
          if (!surfaces || scene.extent(batch.kind, i).intersect(part).empty()) continue;
          auto drawn = surfaces(painter, std::span<const SharedTextureSurface>(&scene.surfaces()[i], 1));
          // On a surface error the Painter's destructor still composites the open layers before
          // the error is returned.
          if (!drawn) return tl::unexpected(std::move(drawn).error());
        }
        break;
    }
  }
  // Closes and composites the layers still open before the result is returned.
  painter.finish();
  return {};
}

}  // namespace ui::detail
