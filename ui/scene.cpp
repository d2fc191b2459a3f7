/*
 * Collects one frame's primitives into one list per kind, each stamped with a rising draw order,
 * and derives what the renderer needs from them: groups, batches in draw order, and the device
 * area that changed since a shown scene. Inserts drop primitives whose area misses their clip and
 * give the rest the next order, so each list stays sorted by order. A group's begin records the
 * list sizes, so end_group can look only at the primitives added inside the group before it keeps,
 * bounds or dissolves it. batches merges the seven lists by (order, kind), and changed_area pairs
 * up two scenes index by index. PathBuilder checks a path's verbs and computes its bounds before
 * the path becomes a primitive.
 */
#include "ui/scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace ui {

PathBuilder& PathBuilder::move_to(Point p) {
  verbs_.push_back({PathVerb::Kind::MoveTo, {p, {}, {}}});
  // Opens a subpath, so the segments and the close that follow have a start point.
  open_ = true;
  return *this;
}

PathBuilder& PathBuilder::line_to(Point p) {
  // A segment before any move_to, or right after close, has no start; the error is only recorded
  // here and reported by build, so the call chain can go on.
  if (!open_) broken_ = true;
  verbs_.push_back({PathVerb::Kind::LineTo, {p, {}, {}}});
  return *this;
}

PathBuilder& PathBuilder::quad_to(Point control, Point to) {
  if (!open_) broken_ = true;
  verbs_.push_back({PathVerb::Kind::QuadTo, {control, to, {}}});
  return *this;
}

PathBuilder& PathBuilder::cubic_to(Point c1, Point c2, Point to) {
  if (!open_) broken_ = true;
  verbs_.push_back({PathVerb::Kind::CubicTo, {c1, c2, to}});
  return *this;
}

PathBuilder& PathBuilder::close() {
  if (!open_) broken_ = true;
  verbs_.push_back({PathVerb::Kind::Close, {}});
  // After close, another move_to is needed before the next segment.
  open_ = false;
  return *this;
}

base::Result<PathBuilder::Path> PathBuilder::build() const {
  if (broken_) return base::fail("path segment without a start point");
  if (verbs_.empty()) return base::fail("empty path");
  float l = std::numeric_limits<float>::max();
  float t = l;
  float r = std::numeric_limits<float>::lowest();
  float b = r;
  for (const PathVerb& v : verbs_) {
    // Only the points a verb uses count (1, 2, 3, or none for Close), so Close's unset points
    // never stretch the bounds; control points count too, giving a box that holds the curve.
    int n = v.kind == PathVerb::Kind::Close ? 0
            : v.kind == PathVerb::Kind::QuadTo ? 2
            : v.kind == PathVerb::Kind::CubicTo ? 3
                                                : 1;
    for (int i = 0; i < n; ++i) {
      // A NaN or infinite point fails the whole build rather than spoiling the bounds.
      if (!std::isfinite(v.p[i].x) || !std::isfinite(v.p[i].y)) return base::fail("path point is not finite");
      l = std::min(l, v.p[i].x);
      t = std::min(t, v.p[i].y);
      r = std::max(r, v.p[i].x);
      b = std::max(b, v.p[i].y);
    }
  }
  // Example: width 2 with a miter join and limit 4 grows each side by 2 × 0.5 × 4 = 4; a round or
  // bevel join grows it by 1. A limit below 1 counts as 1.
  float grow = 0;
  if (stroke_) {
    // The negated test also rejects a NaN width.
    if (!(stroke_->width > 0)) return base::fail("stroke width is not positive");
    // A miter can reach further than half the width; the limit bounds it.
    grow = stroke_->width * 0.5f * std::max(1.0f, stroke_->join == LineJoin::Miter ? stroke_->miter_limit : 1.0f);
  }
  Path path;
  path.verbs = verbs_;
  path.stroke = stroke_;
  // A lone move_to gives a box of zero size at its point, before growth.
  path.bounds = {{l - grow, t - grow}, {r - l + 2 * grow, b - t + 2 * grow}};
  return path;
}

namespace {

template <typename P>
bool visible(const P& p) {
  // A primitive whose bounds miss its content mask draws nothing.
  return !p.bounds.intersect(p.content_mask).empty();
}

// How far a blurred shadow reaches beyond its rectangle.
Bounds shadow_extent(const ShadowPrimitive& p) {
  // Two blur radii on each side: a 10×10 rectangle at (0, 0) with blur 3 covers (-6, -6) to (16,
  // 16), a 22×22 box.
  return {{p.bounds.origin.x - p.blur_radius * 2, p.bounds.origin.y - p.blur_radius * 2},
          {p.bounds.size.width + p.blur_radius * 4, p.bounds.size.height + p.blur_radius * 4}};
}

Bounds united(const Bounds& a, const Bounds& b) {
  // Empty boxes are the identity, so a default Bounds can seed a running union.
  if (a.empty()) return b;
  if (b.empty()) return a;
  const float l = std::min(a.left(), b.left());
  const float t = std::min(a.top(), b.top());
  return {{l, t}, {std::max(a.right(), b.right()) - l, std::max(a.bottom(), b.bottom()) - t}};
}

}  // namespace

void Scene::insert(ShadowPrimitive p) {
  // A shadow whose rectangle lies outside the mask but whose blur reaches into it is kept.
  if (shadow_extent(p).intersect(p.content_mask).empty()) return;
  // Orders start at 1 and rise by one per kept primitive, so each list is sorted by order, as
  // batches needs; dropped primitives take no order.
  p.order = next_order_++;
  shadows_.push_back(std::move(p));
}

void Scene::insert(QuadPrimitive p) {
  if (!visible(p)) return;
  p.order = next_order_++;
  quads_.push_back(std::move(p));
}

void Scene::insert(PathPrimitive p) {
  if (!visible(p)) return;
  p.order = next_order_++;
  paths_.push_back(std::move(p));
}

void Scene::insert(UnderlinePrimitive p) {
  if (!visible(p)) return;
  p.order = next_order_++;
  underlines_.push_back(std::move(p));
}

void Scene::insert(MonochromeSpritePrimitive p) {
  if (!visible(p)) return;
  p.order = next_order_++;
  monochrome_.push_back(std::move(p));
}

void Scene::insert(PolychromeSpritePrimitive p) {
  if (!visible(p)) return;
  p.order = next_order_++;
  polychrome_.push_back(std::move(p));
}

void Scene::insert(SharedTextureSurface p) {
  if (!visible(p)) return;
  p.order = next_order_++;
  surfaces_.push_back(std::move(p));
}

std::array<size_t, kPrimitiveKinds> Scene::counts() const {
  // Indexed by PrimitiveKind value; OpenGroup::begin and overlapping read it in that order.
  return {shadows_.size(),    quads_.size(),      paths_.size(),   underlines_.size(),
          monochrome_.size(), polychrome_.size(), surfaces_.size()};
}

void Scene::begin_opacity_group(float opacity) {
  PrimitiveGroup g;
  g.kind = PrimitiveGroup::Kind::Opacity;
  g.first_order = next_order_;
  g.opacity = opacity;
  // Records the group's slot and the current list sizes, so end_group can find the primitives
  // added inside the group.
  open_groups_.push_back({groups_.size(), counts()});
  groups_.push_back(g);
}

void Scene::begin_rounded_clip(Bounds bounds, Corners<float> corner_radii) {
  PrimitiveGroup g;
  g.kind = PrimitiveGroup::Kind::RoundedClip;
  g.first_order = next_order_;
  g.bounds = bounds;
  g.corner_radii = corner_radii;
  open_groups_.push_back({groups_.size(), counts()});
  groups_.push_back(g);
}

// Whether two of the primitives drawn since `begin` cover a common area; `extent` gets the
// area they cover together.
bool Scene::overlapping(const std::array<size_t, kPrimitiveKinds>& begin, Bounds& extent) const {
  // Each area is tested against those seen before it; after an overlap is found, the lists are
  // still walked so `extent` covers them all.
  std::vector<Bounds> seen;
  bool overlap = false;
  auto take = [&](const Bounds& b) {
    if (b.empty()) return;
    extent = united(extent, b);
    if (overlap) return;
    for (const Bounds& o : seen) {
      if (!o.intersect(b).empty()) {
        overlap = true;
        return;
      }
    }
    seen.push_back(b);
  };
  for (size_t i = begin[0]; i < shadows_.size(); ++i) take(shadow_extent(shadows_[i]).intersect(shadows_[i].content_mask));
  auto all = [&](const auto& list, size_t from) {
    for (size_t i = from; i < list.size(); ++i) take(list[i].bounds.intersect(list[i].content_mask));
  };
  all(quads_, begin[1]);
  all(paths_, begin[2]);
  all(underlines_, begin[3]);
  all(monochrome_, begin[4]);
  all(polychrome_, begin[5]);
  all(surfaces_, begin[6]);
  return overlap;
}

void Scene::end_group() {
  // An end without a begin is ignored.
  if (open_groups_.empty()) return;
  const OpenGroup open = open_groups_.back();
  open_groups_.pop_back();
  PrimitiveGroup& g = groups_[open.index];
  // Any groups opened inside were closed already and are empty too, so cutting the list back at
  // this slot removes them as well.
  if (next_order_ == g.first_order) {
    groups_.resize(open.index);  // no primitives, so no groups inside either
    return;
  }
  // A rounded clip with primitives always stays.
  g.last_order = next_order_ - 1;
  if (g.kind != PrimitiveGroup::Kind::Opacity) return;
  // A layer inside makes this one a layer too (its primitives overlap); otherwise primitives
  // that never cover one another look the same drawn one by one at their own opacities.
  bool layer = std::any_of(groups_.begin() + static_cast<std::ptrdiff_t>(open.index) + 1, groups_.end(),
                           [](const PrimitiveGroup& inner) { return inner.kind == PrimitiveGroup::Kind::Opacity; });
  // Runs even when an inner layer has already decided, because `extent` becomes the layer's
  // bounds.
  Bounds extent;
  if (overlapping(open.begin, extent)) layer = true;
  // A group at zero or NaN opacity is dropped too. Erasing shifts only later entries, which are
  // inner groups, so the slots held by still-open outer groups stay valid.
  if (!layer || !(g.opacity > 0)) {
    groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(open.index));
    return;
  }
  g.bounds = extent;
}

void Scene::clear() {
  // Matches a fresh scene, so equal frames built after a clear get equal orders and compare equal.
  next_order_ = 1;
  groups_.clear();
  open_groups_.clear();
  shadows_.clear();
  quads_.clear();
  paths_.clear();
  underlines_.clear();
  monochrome_.clear();
  polychrome_.clear();
  surfaces_.clear();
}

uint32_t Scene::order(PrimitiveKind kind, size_t i) const {
  // Past a list's end, the largest value marks the list as exhausted, so batches never picks it.
  constexpr uint32_t kExhausted = std::numeric_limits<uint32_t>::max();
  switch (kind) {
    case PrimitiveKind::Shadow:
      return i < shadows_.size() ? shadows_[i].order : kExhausted;
    case PrimitiveKind::Quad:
      return i < quads_.size() ? quads_[i].order : kExhausted;
    case PrimitiveKind::Path:
      return i < paths_.size() ? paths_[i].order : kExhausted;
    case PrimitiveKind::Underline:
      return i < underlines_.size() ? underlines_[i].order : kExhausted;
    case PrimitiveKind::MonochromeSprite:
      return i < monochrome_.size() ? monochrome_[i].order : kExhausted;
    case PrimitiveKind::PolychromeSprite:
      return i < polychrome_.size() ? polychrome_[i].order : kExhausted;
    case PrimitiveKind::Surface:
      return i < surfaces_.size() ? surfaces_[i].order : kExhausted;
  }
  return kExhausted;
}

std::vector<Scene::Batch> Scene::batches() const {
  constexpr uint32_t kExhausted = std::numeric_limits<uint32_t>::max();
  std::array<size_t, kPrimitiveKinds> next{};
  auto order_at = [&](int kind, size_t i) { return order(static_cast<PrimitiveKind>(kind), i); };
  // Each insert gives a distinct order, so the kind rank breaks ties only for equal orders.
  auto pair_less = [](uint32_t oa, int ka, uint32_t ob, int kb) { return oa < ob || (oa == ob && ka < kb); };

  std::vector<Batch> out;
  for (;;) {
    int best = -1;
    for (int k = 0; k < kPrimitiveKinds; ++k) {
      uint32_t o = order_at(k, next[k]);
      if (o == kExhausted) continue;
      if (best < 0 || pair_less(o, k, order_at(best, next[best]), best)) best = k;
    }
    if (best < 0) break;
    // The smallest pair among the other lists bounds this batch.
    uint32_t limit_order = kExhausted;
    // The start value loses to an exhausted list's (largest, kind) pair, which still ranks above
    // every real pair.
    int limit_kind = kPrimitiveKinds;
    for (int k = 0; k < kPrimitiveKinds; ++k) {
      if (k == best) continue;
      uint32_t o = order_at(k, next[k]);
      if (pair_less(o, k, limit_order, limit_kind)) {
        limit_order = o;
        limit_kind = k;
      }
    }
    // Example: quads at orders 1, 2, 5 and paths at 3, 4 give Quad [0, 2), Path [0, 2), Quad [2,
    // 3); each step moves a cursor forward, so the loop ends.
    size_t begin = next[best];
    size_t end = begin + 1;
    while (order_at(best, end) != kExhausted && pair_less(order_at(best, end), best, limit_order, limit_kind)) ++end;
    next[best] = end;
    out.push_back({static_cast<PrimitiveKind>(best), begin, end});
  }
  return out;
}

Bounds Scene::extent(PrimitiveKind kind, size_t i) const {
  // The renderer's antialiased edges and its rounding of clips to device pixels.
  constexpr float kEdge = 2;
  // Example: a 20×20 quad at (10, 10) with the same mask gives a 24×24 box at (8, 8); the mask
  // grows only by the edge.
  auto reach = [](const auto& p, float beyond) {
    const Bounds b = p.bounds;
    const Bounds m = p.content_mask;
    const float g = beyond + kEdge;
    return Bounds{{b.origin.x - g, b.origin.y - g}, {b.size.width + 2 * g, b.size.height + 2 * g}}.intersect(
        {{m.origin.x - kEdge, m.origin.y - kEdge}, {m.size.width + 2 * kEdge, m.size.height + 2 * kEdge}});
  };
  // `index` must lie inside the list of `kind`; it is not checked here.
  switch (kind) {
    case PrimitiveKind::Shadow:
      return reach(shadows_[i], shadows_[i].blur_radius * 2);
    case PrimitiveKind::Quad:
      return reach(quads_[i], 0);
    case PrimitiveKind::Path:
      return reach(paths_[i], 0);  // the bounds hold the stroke and its miters
    case PrimitiveKind::Underline:
      return reach(underlines_[i], underlines_[i].thickness);
    case PrimitiveKind::MonochromeSprite:
      // Glyphs may overhang their line box (italics, accents): by a line height at most.
      return reach(monochrome_[i], monochrome_[i].bounds.size.height);
    case PrimitiveKind::PolychromeSprite:
      return reach(polychrome_[i], 0);
    case PrimitiveKind::Surface:
      return reach(surfaces_[i], 0);
  }
  return {};
}

std::optional<Bounds> Scene::changed_area(const Scene& shown) const {
  // With other groups or counts, equal indices no longer pair up matching primitives, so no area
  // can be given.
  if (groups_ != shown.groups_ || counts() != shown.counts()) return std::nullopt;
  Bounds area;
  auto compare = [&](PrimitiveKind kind, const auto& mine, const auto& theirs) {
    for (size_t i = 0; i < mine.size(); ++i) {
      // A changed primitive marks both where it is now and where it was.
      if (mine[i] == theirs[i]) continue;
      area = united(area, extent(kind, i));
      area = united(area, shown.extent(kind, i));
    }
  };
  compare(PrimitiveKind::Shadow, shadows_, shown.shadows_);
  compare(PrimitiveKind::Quad, quads_, shown.quads_);
  compare(PrimitiveKind::Path, paths_, shown.paths_);
  compare(PrimitiveKind::Underline, underlines_, shown.underlines_);
  compare(PrimitiveKind::MonochromeSprite, monochrome_, shown.monochrome_);
  compare(PrimitiveKind::PolychromeSprite, polychrome_, shown.polychrome_);
  // A surface's texture can change while its primitive stays equal, so its current place always
  // counts; its old place counts only when the primitive changed.
  for (size_t i = 0; i < surfaces_.size(); ++i) {
    area = united(area, extent(PrimitiveKind::Surface, i));
    if (!(surfaces_[i] == shown.surfaces_[i])) area = united(area, shown.extent(PrimitiveKind::Surface, i));
  }
  // Empty when nothing differs and there are no surfaces.
  return area;
}

std::string Scene::counts_text() const {
  // Kinds are listed in the same order as counts().
  return fmt::format(
      "{} shadows, {} quads, {} paths, {} underlines, {} monochrome sprites, {} polychrome sprites, {} surfaces",
      shadows_.size(), quads_.size(), paths_.size(), underlines_.size(), monochrome_.size(), polychrome_.size(),
      surfaces_.size());
}

}  // namespace ui
