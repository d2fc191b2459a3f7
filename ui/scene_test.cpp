/*
 * Tests Scene, PathBuilder and Style through their public calls, each building a small scene or
 * refinement and checking the result. The quad, surface and quad_at helpers all share kMask, so
 * only the bounds each test sets decide culling and overlap. For Scene, the tests cover batching
 * by draw order, dropping primitives outside their mask, the area one frame must redraw against an
 * earlier one, and when opacity and clip groups are kept. The Style tests merge refinements first
 * and then call Style::resolve with a rem size, because a refinement holds rem and fraction
 * lengths unresolved.
 */
#include "ui/scene.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "ui/style.h"

namespace ui {
namespace {

// Every helper primitive carries this 100×100 content mask, so the culling test can place surfaces
// against its 0..100 range.
const Bounds kMask{{0, 0}, {100, 100}};

// A 10×10 quad at the origin that lies wholly inside kMask, so insert keeps it.
QuadPrimitive quad() {
  QuadPrimitive q;
  q.bounds = {{0, 0}, {10, 10}};
  q.content_mask = kMask;
  return q;
}

// A surface with the given bounds, 10×10 at the origin by default, inside kMask; callers move the
// bounds to test culling and redraw areas.
SharedTextureSurface surface(Bounds b = {{0, 0}, {10, 10}}) {
  SharedTextureSurface s;
  s.name = "Global\\Tovra.Frame.v1";
  s.bounds = b;
  s.content_mask = kMask;
  return s;
}

// The seven inserts go quad, quad, surface, path, quad, surface, surface and give five batches.
// Consecutive primitives of one kind share a batch, and a change of kind starts a new batch even
// when that kind appeared earlier.
TEST(Scene, BatchesFollowDrawOrderAcrossKinds) {
  Scene scene;
  scene.insert(quad());
  scene.insert(quad());
  scene.insert(surface());
  PathPrimitive p;
  p.bounds = {{0, 0}, {5, 5}};
  p.content_mask = kMask;
  scene.insert(p);
  scene.insert(quad());
  scene.insert(surface());
  scene.insert(surface());
  auto batches = scene.batches();
  ASSERT_EQ(batches.size(), 5u);
  EXPECT_EQ(batches[0].kind, PrimitiveKind::Quad);
  EXPECT_EQ(batches[0].end - batches[0].begin, 2u);
  EXPECT_EQ(batches[1].kind, PrimitiveKind::Surface);
  EXPECT_EQ(batches[2].kind, PrimitiveKind::Path);
  EXPECT_EQ(batches[3].kind, PrimitiveKind::Quad);
  EXPECT_EQ(batches[4].kind, PrimitiveKind::Surface);
  EXPECT_EQ(batches[4].end - batches[4].begin, 2u);  // two surfaces in one batch
  // order counts inserts from 1 across all kinds, so the first surface, the third insert, has
  // order 3.
  EXPECT_EQ(scene.surfaces()[0].order, 3u);
}

TEST(Scene, DropsPrimitivesOutsideTheirMaskAndKeepsPartlyVisibleOnesWhole) {
  Scene scene;
  // The mask spans 0..100, so a surface at x 150 lies wholly outside it and is dropped; a zero
  // width leaves nothing visible and is dropped too.
  scene.insert(surface({{150, 0}, {10, 10}}));       // wholly outside
  scene.insert(surface({{0, 0}, {0, 10}}));          // zero width
  scene.insert(surface({{-116.67f, 0}, {533.33f, 300}}));  // cover fit: partly outside
  // Only the partly visible surface survives, and it keeps its full 533.33 width instead of being
  // cut down to the mask.
  ASSERT_EQ(scene.surfaces().size(), 1u);
  EXPECT_FLOAT_EQ(scene.surfaces()[0].bounds.size.width, 533.33f);
  EXPECT_NE(scene.counts_text().find("1 surfaces"), std::string::npos);
}

TEST(PathBuilder, RefusesSegmentsWithoutAStartAndGrowsBoundsByTheStroke) {
  // A segment before any move_to, an empty builder and a NaN coordinate each make build return an
  // empty result.
  PathBuilder broken = PathBuilder::fill();
  broken.line_to({1, 1});
  EXPECT_FALSE(broken.build());
  EXPECT_FALSE(PathBuilder::fill().build());
  PathBuilder nan = PathBuilder::fill();
  nan.move_to({0, 0}).line_to({std::nanf(""), 1});
  EXPECT_FALSE(nan.build());

  StrokeOptions round;
  round.join = LineJoin::Round;
  PathBuilder smile = PathBuilder::stroke(2, round);
  smile.move_to({-8, 21}).quad_to({0, 29}, {8, 21});
  // With its control point, the curve's points span x −8..8 and y 21..29. A 2 px stroke grows that
  // box by 1 on each side, giving origin (−9, 20) and size 18×10. The curve itself peaks at y 25,
  // so the bounds follow the control points.
  auto path = smile.build();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->bounds, (Bounds{{-9, 20}, {18, 10}}));
}

TEST(Style, RemAndFractionsResolve) {
  StyleRefinement r;
  r.gap_x = rems(0.5f);
  r.padding.left = rems(0.25f);
  r.width = relative(0.5f);
  r.corner_radii.top_left = rems(1);
  // At a 16 px rem, 0.5 rem gives 8, 0.25 rem gives 4 points and 1 rem gives 16. The 0.5 fraction
  // stays a 0.5 percent dimension for layout to resolve, and at rem 20 the gap becomes 10.
  Style s = Style::resolve(r, 16);
  EXPECT_FLOAT_EQ(s.layout.gap_x, 8);
  EXPECT_EQ(s.layout.padding.left, layout::Dimension::points(4));
  EXPECT_EQ(s.layout.width, layout::Dimension::percent(0.5f));
  EXPECT_FLOAT_EQ(s.corner_radii.top_left, 16);
  EXPECT_EQ(Style::resolve(r, 20).layout.gap_x, 10);
}

TEST(Style, LineHeightFollowsTheFontSizeUnlessFixed) {
  TextStyle t;
  t.font_size = 16;
  t.line_height = 16 * 1.5f;
  TextStyleRefinement bigger;
  bigger.font_size = px(20);
  // The 24 px line height is 1.5 times the old 16 px size, so a 20 px font scales it to 24 / 16 ×
  // 20 = 30.
  t.refine(bigger, 16);
  EXPECT_FLOAT_EQ(t.line_height, 30);
  TextStyleRefinement fixed;
  fixed.font_size = px(12);
  fixed.line_height = relative(1.38f);
  // This refinement sets its own line height, so nothing is scaled; the relative 1.38 is taken of
  // the new 12 px size, giving 16.56.
  t.refine(fixed, 16);
  EXPECT_NEAR(t.line_height, 16.56f, 1e-4);
}

TEST(Style, StateRefinementOverridesOnlyWhatItSets) {
  StyleRefinement base;
  StyleBuilder(base).bg(rgb(0x111111)).text_color(rgb(0xD8DDE4)).w(32).rounded(10);
  StyleRefinement hover;
  StyleBuilder(hover).text_color(white()).bg(rgba(0xFFFFFF14));
  // hover replaces only the background and the text colour; the base's width 32 and radius 10
  // survive the merge and the resolve.
  base.refine(hover);
  Style s = Style::resolve(base, 16);
  EXPECT_EQ(s.background, rgba(0xFFFFFF14));
  EXPECT_EQ(s.text.color, white());
  EXPECT_EQ(s.layout.width, layout::Dimension::points(32));
  EXPECT_FLOAT_EQ(s.corner_radii.bottom_right, 10);
}

// A square quad with side `side` at (x, y), keeping quad()'s mask.
QuadPrimitive quad_at(float x, float y, float side) {
  QuadPrimitive q = quad();
  q.bounds = {{x, y}, {side, side}};
  return q;
}

// An opacity group stays a layer only where its primitives cover one another (a thumb over a
// slider's fill); side by side, each primitive's own opacity gives the same picture.
// What a frame draws again: the extents, before and after, of the primitives that differ (a
// shadow with its blur), every surface, or everything once the groups or the counts differ.
TEST(Scene, ChangedAreaHoldsWhatDiffersBeforeAndAfter) {
  // Shadows with fixed 10×10 bounds at (40, 40) that differ only in blur radius.
  auto shadow = [](float blur) {
    ShadowPrimitive s;
    s.bounds = {{40, 40}, {10, 10}};
    s.content_mask = kMask;
    s.blur_radius = blur;
    return s;
  };
  struct Case {
    const char* what;
    std::function<void(Scene&)> before;
    std::function<void(Scene&)> after;
    std::optional<Bounds> area;  // none: the whole frame
  };
  // An empty area means nothing to redraw. The moved quad's union 10..17.5 × 10..15 and the
  // surface's 20..30 × 30..40 both grow by 2, while the shadow's 40..50 grows by 8. Two
  // overlapping quads keep the opacity group a layer, so a changed opacity expects the whole
  // frame.
  const Case cases[] = {
      {"the same", [](Scene& s) { s.insert(quad_at(10, 10, 5)); }, [](Scene& s) { s.insert(quad_at(10, 10, 5)); },
       Bounds{}},
      {"a quad moved: where it was and where it is, with the edge",
       [](Scene& s) {
         s.insert(quad_at(60, 60, 5));
         s.insert(quad_at(10, 10, 5));
       },
       [](Scene& s) {
         s.insert(quad_at(60, 60, 5));
         s.insert(quad_at(12.5f, 10, 5));
       },
       Bounds{{8, 8}, {11.5f, 9}}},
      {"a shadow's blur grew: its reach", [&](Scene& s) { s.insert(shadow(2)); }, [&](Scene& s) { s.insert(shadow(3)); },
       Bounds{{32, 32}, {26, 26}}},
      {"a surface, though the same", [](Scene& s) { s.insert(surface({{20, 30}, {10, 10}})); },
       [](Scene& s) { s.insert(surface({{20, 30}, {10, 10}})); }, Bounds{{18, 28}, {14, 14}}},
      {"one quad more", [](Scene& s) { s.insert(quad_at(10, 10, 5)); },
       [](Scene& s) {
         s.insert(quad_at(10, 10, 5));
         s.insert(quad_at(30, 10, 5));
       },
       std::nullopt},
      {"another opacity",
       [](Scene& s) {
         s.begin_opacity_group(0.5f);
         s.insert(quad_at(10, 10, 5));
         s.insert(quad_at(12, 12, 5));
         s.end_group();
       },
       [](Scene& s) {
         s.begin_opacity_group(0.6f);
         s.insert(quad_at(10, 10, 5));
         s.insert(quad_at(12, 12, 5));
         s.end_group();
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene before;
    Scene after;
    c.before(before);
    c.after(after);
    // changed_area is called on the new scene and given the old one.
    const std::optional<Bounds> area = after.changed_area(before);
    ASSERT_EQ(area.has_value(), c.area.has_value());
    if (!area) continue;
    // For an empty expected area only emptiness is checked, not its position.
    if (c.area->empty()) {
      EXPECT_TRUE(area->empty());
      continue;
    }
    EXPECT_NEAR(area->left(), c.area->left(), 1e-4);
    EXPECT_NEAR(area->top(), c.area->top(), 1e-4);
    EXPECT_NEAR(area->right(), c.area->right(), 1e-4);
    EXPECT_NEAR(area->bottom(), c.area->bottom(), 1e-4);
  }
}

TEST(Scene, OpacityGroupsStayLayersOnlyWhereTheirPrimitivesOverlap) {
  struct Case {
    const char* name;
    std::vector<Bounds> quads;
    bool layer;
  };
  // The group's quads take orders 2 and 3 between two plain quads. Quads that touch at x 10 do not
  // overlap, so only the overlapping pair, whose union is 0..15, keeps a group.
  const Case cases[] = {
      {"one primitive", {{{0, 0}, {10, 10}}}, false},
      {"side by side", {{{0, 0}, {10, 10}}, {{10, 0}, {10, 10}}}, false},
      {"overlapping", {{{0, 0}, {10, 10}}, {{5, 5}, {10, 10}}}, true},
      {"nothing drawn", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.insert(quad());
    scene.begin_opacity_group(0.5f);
    // quad_at takes the width as its side, so every case uses squares.
    for (const Bounds& b : c.quads) scene.insert(quad_at(b.origin.x, b.origin.y, b.size.width));
    scene.end_group();
    scene.insert(quad());
    ASSERT_EQ(scene.groups().size(), c.layer ? 1u : 0u);
    if (c.layer) {
      const PrimitiveGroup& g = scene.groups()[0];
      EXPECT_EQ(g.first_order, 2u);
      EXPECT_EQ(g.last_order, 3u);
      EXPECT_FLOAT_EQ(g.opacity, 0.5f);
      EXPECT_EQ(g.bounds, (Bounds{{0, 0}, {15, 15}}));
    }
  }
}

TEST(Scene, GroupsNestAndAnOuterGroupAroundALayerIsALayer) {
  Scene scene;
  scene.begin_opacity_group(0.5f);
  scene.insert(quad_at(50, 50, 10));
  scene.begin_rounded_clip({{0, 0}, {40, 40}}, Corners<float>::all(8));
  scene.begin_opacity_group(0.5f);
  scene.insert(quad_at(0, 0, 10));
  scene.insert(quad_at(5, 5, 10));
  scene.end_group();
  scene.end_group();
  scene.end_group();
  // The groups are listed outer first. The outer opacity group's own quad at (50, 50) overlaps
  // nothing, yet it stays a layer because it encloses the inner layer, and it spans orders 1 to 3.
  ASSERT_EQ(scene.groups().size(), 3u);
  EXPECT_EQ(scene.groups()[0].kind, PrimitiveGroup::Kind::Opacity);
  EXPECT_EQ(scene.groups()[0].first_order, 1u);
  EXPECT_EQ(scene.groups()[0].last_order, 3u);
  // The rounded clip is kept as a group even though its only primitives belong to the inner group,
  // so it starts at order 2 like that group.
  EXPECT_EQ(scene.groups()[1].kind, PrimitiveGroup::Kind::RoundedClip);
  EXPECT_EQ(scene.groups()[1].first_order, 2u);
  EXPECT_EQ(scene.groups()[2].first_order, 2u);
  EXPECT_EQ(scene.groups()[2].last_order, 3u);
  // clear empties the group list.
  scene.clear();
  EXPECT_TRUE(scene.groups().empty());
}

}  // namespace
}  // namespace ui
