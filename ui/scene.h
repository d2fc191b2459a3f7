// The scene: what one frame of a window draws, as ordered primitives in device pixels.
//
// There are seven kinds, kept in one list each: shadows, quads, paths, underlines,
// monochrome sprites (text and tinted SVG masks), polychrome sprites (images) and
// shared-texture surfaces. Every primitive gets a draw order when the scene takes it; the
// renderer draws in ascending (order, kind rank) and groups runs of one kind into batches.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/geometry.h"

namespace ui {

enum class PrimitiveKind : uint8_t {
  Shadow = 0,
  Quad = 1,
  Path = 2,
  Underline = 3,
  MonochromeSprite = 4,
  PolychromeSprite = 5,
  Surface = 6,
};
inline constexpr int kPrimitiveKinds = 7;

struct ShadowPrimitive {
  uint32_t order = 0;
  Bounds bounds;  // the shadow's rectangle before blurring (offset and spread applied)
  Bounds content_mask;
  Corners<float> corner_radii;
  Rgba color;
  float blur_radius = 0;
  float opacity = 1;

  bool operator==(const ShadowPrimitive&) const = default;
};

struct QuadPrimitive {
  uint32_t order = 0;
  Bounds bounds;
  Bounds content_mask;
  Rgba background;
  Rgba border_color;
  Corners<float> corner_radii;
  Edges<float> border_widths;
  float opacity = 1;

  bool operator==(const QuadPrimitive&) const = default;
};

enum class LineCap : uint8_t { Butt, Round, Square };
enum class LineJoin : uint8_t { Miter, Round, Bevel };

struct StrokeOptions {
  float width = 1;
  LineCap cap = LineCap::Butt;
  LineJoin join = LineJoin::Miter;
  float miter_limit = 4;  // miter length over stroke width
  float tolerance = 0.1f;

  bool operator==(const StrokeOptions&) const = default;
};

struct PathVerb {
  enum class Kind : uint8_t { MoveTo, LineTo, QuadTo, CubicTo, Close };
  Kind kind = Kind::MoveTo;
  Point p[3];

  bool operator==(const PathVerb&) const = default;
};

// A vector path: filled (non-zero) or stroked.
struct PathPrimitive {
  uint32_t order = 0;
  Bounds bounds;  // extent of the verbs (and of the stroke)
  Bounds content_mask;
  std::vector<PathVerb> verbs;
  std::optional<StrokeOptions> stroke;
  Rgba color;
  float opacity = 1;

  bool operator==(const PathPrimitive&) const = default;
};

struct UnderlinePrimitive {
  uint32_t order = 0;
  Bounds bounds;
  Bounds content_mask;
  Rgba color;
  float thickness = 1;
  bool wavy = false;
  float opacity = 1;

  bool operator==(const UnderlinePrimitive&) const = default;
};

// What a monochrome sprite draws in its colour; made by the text and SVG code of the
// renderer back end and opaque to everything else.
class SpriteSource {
 public:
  virtual ~SpriteSource() = default;
};

struct MonochromeSpritePrimitive {
  uint32_t order = 0;
  Bounds bounds;
  Bounds content_mask;
  Rgba color;
  float opacity = 1;
  std::shared_ptr<const SpriteSource> source;

  bool operator==(const MonochromeSpritePrimitive&) const = default;
};

// Pixels for a polychrome sprite.
struct ImageView {
  enum class Format : uint8_t { Bgra8, Bgra8Premultiplied, Rgba8 };
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  Format format = Format::Bgra8;
};

// An owned image (decoded or built by the program).
struct ImageData {
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;
  ImageView::Format format = ImageView::Format::Rgba8;

  ImageView view() const { return {pixels.data(), width, height, width * 4, format}; }
  bool operator==(const ImageData&) const = default;
};

// An image drawn into `bounds`, with rounded corners and optional grayscale.
// `corner_mode` 0 rounds the sprite's own rectangle; 1 rounds the content mask instead,
// so a picture larger than its clip gets its corners where the viewer sees them.
struct PolychromeSpritePrimitive {
  uint32_t order = 0;
  uint32_t corner_mode = 0;
  bool grayscale = false;
  float opacity = 1;
  Bounds bounds;
  Bounds content_mask;
  Corners<float> corner_radii;
  Bounds tile;  // the part of the image to draw, in texels; empty means the whole image
  std::shared_ptr<const ImageData> image;

  // Equal images count, whichever object holds them.
  bool operator==(const PolychromeSpritePrimitive& o) const {
    return order == o.order && corner_mode == o.corner_mode && grayscale == o.grayscale && opacity == o.opacity &&
           bounds == o.bounds && content_mask == o.content_mask && corner_radii == o.corner_radii && tile == o.tile &&
           (image == o.image || (image && o.image && *image == *o.image));
  }
};

// A named shared texture drawn by the renderer: the scene only carries the name, the
// fitted rectangle, the clip, the corners and the opacity; the drawing step that ui-surface
// registers opens the texture by name when the frame is drawn.
struct SharedTextureSurface {
  std::string name;
  Bounds bounds;
  Bounds content_mask;
  Corners<float> corner_radii;  // top left, top right, bottom right, bottom left
  uint32_t order = 0;
  float opacity = 1;

  bool operator==(const SharedTextureSurface&) const = default;
};

// Builds a path in logical or device pixels; `build` fails on a path without a start.
class PathBuilder {
 public:
  static PathBuilder fill() { return PathBuilder(std::nullopt); }
  static PathBuilder stroke(float width, StrokeOptions options = {}) {
    options.width = width;
    return PathBuilder(options);
  }

  PathBuilder& move_to(Point p);
  PathBuilder& line_to(Point p);
  PathBuilder& quad_to(Point control, Point to);
  PathBuilder& cubic_to(Point c1, Point c2, Point to);
  PathBuilder& close();

  struct Path {
    std::vector<PathVerb> verbs;
    std::optional<StrokeOptions> stroke;
    Bounds bounds;  // of the points, grown by half the stroke width
  };
  base::Result<Path> build() const;

 private:
  explicit PathBuilder(std::optional<StrokeOptions> stroke) : stroke_(stroke) {}
  std::vector<PathVerb> verbs_;
  std::optional<StrokeOptions> stroke_;
  bool open_ = false;
  bool broken_ = false;
};

// A run of primitives (draw orders first..last) that the renderer treats as one.
// Opacity: drawn together into a layer that is composited once at `opacity`, as a browser
// composites an element with opacity below 1 and its children; the primitives' own opacities
// already include `opacity`, which the renderer divides out inside the layer.
// RoundedClip: every primitive is cut to the rounded rectangle `bounds` with `corner_radii`
// (overflow clipping of an element with rounded corners); the rectangular part of the cut is
// in the primitives' content masks already.
struct PrimitiveGroup {
  enum class Kind : uint8_t { Opacity, RoundedClip };
  Kind kind = Kind::Opacity;
  uint32_t first_order = 0;
  uint32_t last_order = 0;
  float opacity = 1;
  Bounds bounds;  // Opacity: the extent of the primitives; RoundedClip: the clip rectangle
  Corners<float> corner_radii;

  bool operator==(const PrimitiveGroup&) const = default;
};

class Scene {
 public:
  // Each insert drops a primitive that lies wholly outside its content mask, and otherwise
  // gives it the next draw order.
  void insert(ShadowPrimitive p);
  void insert(QuadPrimitive p);
  void insert(PathPrimitive p);
  void insert(UnderlinePrimitive p);
  void insert(MonochromeSpritePrimitive p);
  void insert(PolychromeSpritePrimitive p);
  void insert(SharedTextureSurface p);
  void clear();

  // Groups nest with the elements that open them; each begin is matched by one end_group.
  // An opacity group whose primitives do not overlap one another is dissolved at its end
  // (their own opacities give the same picture), as is a group without primitives.
  void begin_opacity_group(float opacity);
  void begin_rounded_clip(Bounds bounds, Corners<float> corner_radii);
  void end_group();
  // In order of their first primitive, outer groups before the groups they contain.
  const std::vector<PrimitiveGroup>& groups() const { return groups_; }

  const std::vector<ShadowPrimitive>& shadows() const { return shadows_; }
  const std::vector<QuadPrimitive>& quads() const { return quads_; }
  const std::vector<PathPrimitive>& paths() const { return paths_; }
  const std::vector<UnderlinePrimitive>& underlines() const { return underlines_; }
  const std::vector<MonochromeSpritePrimitive>& monochrome_sprites() const { return monochrome_; }
  const std::vector<PolychromeSpritePrimitive>& polychrome_sprites() const { return polychrome_; }
  const std::vector<SharedTextureSurface>& surfaces() const { return surfaces_; }

  // The draw order of the primitive at `index` of the list of `kind`; none (the largest
  // value) past the list's end.
  uint32_t order(PrimitiveKind kind, size_t index) const;

  // A run of primitives of one kind, drawn together: indices [begin, end) of that kind's list.
  struct Batch {
    PrimitiveKind kind;
    size_t begin;
    size_t end;
  };
  // The batches in drawing order: at each step the next primitive with the smallest
  // (order, kind rank) starts a batch, which takes the following primitives of its list while
  // they stay below every other list's next pair.
  std::vector<Batch> batches() const;

  // The device pixels that the primitive at `index` of the list of `kind` may change: its
  // bounds, grown by what its drawing reaches beyond them (a shadow's blur, glyph ink, the
  // antialiased edge), cut to its content mask.
  Bounds extent(PrimitiveKind kind, size_t index) const;

  // Where this scene draws other pixels than `shown` (device pixels): none when it may differ
  // anywhere (other groups, or another number of primitives of a kind), otherwise the extents
  // of the primitives that differ, before and after, with every surface's (its picture may
  // have changed); empty when both draw the same.
  std::optional<Bounds> changed_area(const Scene& shown) const;

  // Whether two scenes draw the same: the same primitives in the same order. Sprites compare
  // by their source object, images by their pixels. A surface's picture is not part of it.
  bool operator==(const Scene&) const = default;

  // "3 shadows, 10 quads, ..." for failure reports.
  std::string counts_text() const;

 private:
  struct OpenGroup {
    size_t index;
    std::array<size_t, kPrimitiveKinds> begin;

    bool operator==(const OpenGroup&) const = default;
  };
  std::array<size_t, kPrimitiveKinds> counts() const;
  bool overlapping(const std::array<size_t, kPrimitiveKinds>& begin, Bounds& extent) const;

  uint32_t next_order_ = 1;
  std::vector<PrimitiveGroup> groups_;
  std::vector<OpenGroup> open_groups_;
  std::vector<ShadowPrimitive> shadows_;
  std::vector<QuadPrimitive> quads_;
  std::vector<PathPrimitive> paths_;
  std::vector<UnderlinePrimitive> underlines_;
  std::vector<MonochromeSpritePrimitive> monochrome_;
  std::vector<PolychromeSpritePrimitive> polychrome_;
  std::vector<SharedTextureSurface> surfaces_;
};

// The renderer's services for a drawing step that ui-surface registers for surfaces.
class SurfaceDrawContext {
 public:
  virtual ~SurfaceDrawContext() = default;
  // Draws `image` (its `tile`, or the whole image when the tile is empty) as one
  // polychrome sprite through the renderer's sprite drawing, with the sprite's corner mode.
  virtual void draw_polychrome_sprite(const PolychromeSpritePrimitive& sprite, const ImageView& image) = 0;
  virtual float scale_factor() const = 0;
};

// Draws one batch of surfaces. An error ends the frame: nothing more is drawn, the frame is
// not presented and the window reports the error.
using SurfaceDrawer =
    std::function<base::Result<void>(SurfaceDrawContext& context, std::span<const SharedTextureSurface> surfaces)>;

}  // namespace ui
