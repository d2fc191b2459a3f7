/*
 * Checks the flex and block layout of LayoutTree. Each test builds a small tree of styled nodes,
 * runs compute on a root with an available size, and compares each node's location and size to
 * expected boxes within 0.01. Helpers build common styles and a measure function that behaves like
 * wrapping text. Another helper adds a viewport root that keeps a tree at its content height.
 * add_node takes the ids of children that already exist, so every tree is built children first and
 * its root is the last node added.
 */
#include "ui/layout/layout.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace ui::layout {
namespace {

using D = Dimension;

// A flex container whose direction stays at its default; the tests that use it place items along
// x.
LayoutStyle flex_row() {
  LayoutStyle s;
  s.display = Display::Flex;
  return s;
}

LayoutStyle flex_col() {
  LayoutStyle s = flex_row();
  s.direction = FlexDirection::Column;
  return s;
}

// These are border-box sizes, with padding and border inside them, as the button test shows.
LayoutStyle sized(float w, float h) {
  LayoutStyle s;
  s.width = D::points(w);
  s.height = D::points(h);
  return s;
}

// A text-like leaf: its longest word is `min_content` wide, the whole line `max_content`;
// each line is 10 high and it wraps at a definite width.
MeasureFn text_like(float min_content, float max_content) {
  // A known width wins. Otherwise a min-content request gives the longest word, a definite width
  // is clamped between the two widths, and any other available space gives the whole line. With
  // text_like(20, 250) at a definite 80, the width stays 80 and ceil(250 / 80) = 4 lines gives a
  // height of 40.
  return [=](std::optional<float> known_w, std::optional<float>, AvailableSpace w, AvailableSpace) {
    float width = max_content;
    if (known_w) {
      width = *known_w;
    } else if (w.kind == AvailableSpace::Kind::MinContent) {
      width = min_content;
    } else if (w.kind == AvailableSpace::Kind::Definite) {
      width = std::clamp(w.value, min_content, max_content);
    }
    // The floor of 1 keeps a zero width from dividing by zero.
    float lines = std::ceil(max_content / std::max(width, 1.0f));
    // The reported width never exceeds max_content, even for a larger known width. The final box
    // can still be wider, as the block test shows with 120 against 30.
    return Size{std::min(width, max_content), 10 * lines};
  };
}

// A viewport root that leaves its child at its own content height.
NodeId in_viewport(LayoutTree& tree, NodeId child) {
  // Start stops the cross-axis stretch, so the child keeps the height of its own content.
  LayoutStyle root = flex_row();
  root.align_items = Align::Start;
  // This must run after the child exists; the returned id is the one to pass to compute.
  return tree.add_node(root, std::span<const NodeId>(&child, 1));
}

// Failures carry the node id because most cases check several nodes.
void expect_box(const LayoutTree& tree, NodeId node, Bounds expected) {
  const NodeLayout& l = tree.layout(node);
  EXPECT_NEAR(l.location.x, expected.origin.x, 0.01) << "node " << node;
  EXPECT_NEAR(l.location.y, expected.origin.y, 0.01) << "node " << node;
  EXPECT_NEAR(l.size.width, expected.size.width, 0.01) << "node " << node;
  EXPECT_NEAR(l.size.height, expected.size.height, 0.01) << "node " << node;
}

// Trees on which the engine once differed from a browser; the expected boxes are the
// browser's (headless Chromium), relative to the parent's border box.
TEST(FlexLayout, AgreesWithTheBrowserWhereItOnceDiffered) {
  struct Expected {
    NodeId node;
    Bounds box;
  };
  struct Case {
    const char* name;
    std::function<std::vector<Expected>(LayoutTree&)> build;
  };
  // A case's builder adds its nodes children first and returns only the boxes it checks.
  auto leaf = [](LayoutTree& t, LayoutStyle s) { return t.add_node(s, {}); };
  auto parent = [](LayoutTree& t, LayoutStyle s, std::initializer_list<NodeId> kids) {
    return t.add_node(s, std::span<const NodeId>(kids.begin(), kids.size()));
  };
  const Case cases[] = {
      {"the automatic minimum is the content's, not the set width",
       [&](LayoutTree& t) -> std::vector<Expected> {
         // Both leaves have no content, so their automatic minimum is 0 rather than their set
         // widths. 345 px in 290 leaves 55 px to shrink in the ratio 200:145. a loses about 31.9
         // and ends near 168.1, and b ends near 121.9.
         NodeId a = leaf(t, sized(200, 10));
         NodeId b = leaf(t, sized(145, 10));
         LayoutStyle row = flex_row();
         row.width = D::points(290);
         row.height = D::points(10);
         parent(t, row, {a, b});
         return {{a, {{0, 0}, {168.109375f, 10}}}, {b, {{168.109375f, 0}, {121.890625f, 10}}}};
       }},
      {"a block child is never shorter than its padding",
       [&](LayoutTree& t) -> std::vector<Expected> {
         LayoutStyle child;
         child.height = D::points(0);
         child.padding.top = D::points(10);
         // Height 0 is a border-box size and cannot go below the 10 of padding. The width of 100
         // comes from the block parent, whose children take its full width.
         NodeId c = leaf(t, child);
         LayoutStyle block;
         block.width = D::points(100);
         NodeId b = parent(t, block, {c});
         return {{b, {{0, 0}, {100, 10}}}, {c, {{0, 0}, {100, 10}}}};
       }},
      {"a flex item does not shrink below its padding",
       [&](LayoutTree& t) -> std::vector<Expected> {
         LayoutStyle item;
         item.width = D::points(30);
         item.padding.left = D::points(30);
         item.min_width = D::points(0);
         // Width 30 is all padding, so the content box is already 0. The 20 px row would shrink it
         // by 10, but the padding is a floor even with min_width 0.
         NodeId i = leaf(t, item);
         LayoutStyle row = flex_row();
         row.width = D::points(20);
         row.height = D::points(10);
         parent(t, row, {i});
         return {{i, {{0, 0}, {30, 10}}}};
       }},
      {"shrinking is weighted by the content-box base size",
       [&](LayoutTree& t) -> std::vector<Expected> {
         LayoutStyle a;
         a.width = D::points(120);
         a.padding.left = D::points(40);
         a.min_width = D::points(0);
         LayoutStyle b;
         b.width = D::points(80);
         b.min_width = D::points(0);
         // The overflow is 200 − 120 = 80. Weighted by the content-box bases, 80 (120 minus 40
         // padding) and 80, each item loses 40, leaving a at 80 and b at 40. Border-box weights of
         // 120:80 would have left a at 72.
         NodeId na = leaf(t, a);
         NodeId nb = leaf(t, b);
         LayoutStyle row = flex_row();
         row.width = D::points(120);
         row.height = D::points(10);
         parent(t, row, {na, nb});
         return {{na, {{0, 0}, {80, 10}}}, {nb, {{80, 0}, {40, 10}}}};
       }},
      {"a percentage height in a content-sized row counts as auto and does not stretch",
       [&](LayoutTree& t) -> std::vector<Expected> {
         NodeId a = leaf(t, sized(10, 50));
         LayoutStyle pct;
         pct.width = D::points(10);
         pct.height = D::percent(1);
         // b has no content, and its 100% has nothing to resolve against in a row with no set
         // height, so it stays 0 high. The row takes its 50 from a.
         NodeId b = leaf(t, pct);
         NodeId row = parent(t, flex_row(), {a, b});
         LayoutStyle block;
         block.width = D::points(100);
         NodeId root = parent(t, block, {row});
         return {{root, {{0, 0}, {100, 50}}}, {row, {{0, 0}, {100, 50}}}, {b, {{10, 0}, {10, 0}}}};
       }},
      {"the flex base size ignores the item's own min and max",
       [&](LayoutTree& t) -> std::vector<Expected> {
         LayoutStyle a;
         a.height = D::points(100);
         a.grow = 1;
         a.min_height = D::points(0);
         LayoutStyle b;
         b.min_height = D::points(100);
         b.grow = 1;
         // a's base is 100, and b's base is its content, 0, not its min of 100. The 200 free px
         // split 1:1 gives a 200 and b 100. A base of 100 for b would have given 150 each.
         NodeId na = leaf(t, a);
         NodeId nb = leaf(t, b);
         LayoutStyle col = flex_col();
         col.width = D::points(50);
         col.height = D::points(300);
         parent(t, col, {na, nb});
         return {{na, {{0, 0}, {50, 200}}}, {nb, {{0, 200}, {50, 100}}}};
       }},
      {"a content-sized column keeps its content's height and overflows",
       [&](LayoutTree& t) -> std::vector<Expected> {
         LayoutStyle item = sized(10, 80);
         item.min_height = D::points(0);
         NodeId a = leaf(t, item);
         NodeId b = leaf(t, item);
         // The column has no height of its own, so it sizes to 80 + 80 = 160, past the row's 100.
         // Align Start in the row keeps it from being stretched down to 100.
         NodeId col = parent(t, flex_col(), {a, b});
         LayoutStyle row = flex_row();
         row.width = D::points(200);
         row.height = D::points(100);
         row.align_items = Align::Start;
         parent(t, row, {col});
         return {{col, {{0, 0}, {10, 160}}}, {a, {{0, 0}, {10, 80}}}, {b, {{0, 80}, {10, 80}}}};
       }},
      {"an absolute child without insets follows justify and align",
       [&](LayoutTree& t) -> std::vector<Expected> {
         LayoutStyle abs = sized(20, 20);
         abs.position = Position::Absolute;
         // (200 − 20) / 2 = 90 across and (100 − 20) / 2 = 40 down.
         NodeId a = leaf(t, abs);
         LayoutStyle row = flex_row();
         row.width = D::points(200);
         row.height = D::points(100);
         row.justify = Justify::Center;
         row.align_items = Align::Center;
         parent(t, row, {a});
         return {{a, {{90, 40}, {20, 20}}}};
       }},
      {"a content-sized row is as wide as its items' widths, not their bases",
       [&](LayoutTree& t) -> std::vector<Expected> {
         LayoutStyle item = sized(60, 10);
         item.basis = D::points(10);
         item.grow = 1;
         item.min_width = D::points(0);
         // The content-sized row takes the item's width of 60, and the item then grows from its
         // basis of 10 to fill it. A row sized from the basis would be only 10 wide.
         NodeId i = leaf(t, item);
         NodeId row = parent(t, flex_row(), {i});
         LayoutStyle col = flex_col();
         col.width = D::points(200);
         col.align_items = Align::Start;
         parent(t, col, {row});
         return {{row, {{0, 0}, {60, 10}}}, {i, {{0, 0}, {60, 10}}}};
       }},
  };
  // Each case gets a fresh tree, so nodes from one case cannot affect another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutTree tree;
    const std::vector<Expected> expected = c.build(tree);
    // The last node added is the case's root; a viewport row leaves it at its content height.
    tree.compute(in_viewport(tree, static_cast<NodeId>(tree.size() - 1)), {600, 400});
    for (const Expected& e : expected) expect_box(tree, e.node, e.box);
  }
}

TEST(FlexLayout, GrowSharesFreeSpaceByFactorAfterGaps) {
  LayoutTree tree;
  LayoutStyle a;
  a.grow = 1;
  // A 0% basis gives the items no base size. All of 300 − 10 = 290 left after the gap is free and
  // splits 1:2.
  a.basis = D::percent(0);
  LayoutStyle b = a;
  b.grow = 2;
  NodeId na = tree.add_node(a, {});
  NodeId nb = tree.add_node(b, {});
  LayoutStyle root = flex_row();
  root.width = D::points(300);
  root.height = D::points(100);
  root.gap_x = 10;
  NodeId kids[] = {na, nb};
  NodeId r = tree.add_node(root, kids);
  tree.compute(r, {800, 600});
  expect_box(tree, r, {{0, 0}, {300, 100}});
  expect_box(tree, na, {{0, 0}, {96.667f, 100}});  // 290 / 3, stretched to the row's height
  expect_box(tree, nb, {{106.667f, 0}, {193.333f, 100}});
}

TEST(FlexLayout, BasisZeroPercentSplitsTheContentBoxEqually) {
  LayoutTree tree;
  LayoutStyle item;
  item.grow = 1;
  item.shrink = 1;
  item.basis = D::percent(0);
  // With grow 1 and a zero basis, 320 minus 2 × 10 padding leaves 300, so each item gets 100 and
  // they sit at x 10, 110 and 210.
  NodeId kids[3];
  // Content of different widths does not matter with a zero basis.
  kids[0] = tree.add_measured(item, text_like(5, 10));
  kids[1] = tree.add_measured(item, text_like(5, 50));
  kids[2] = tree.add_node(item, {});
  LayoutStyle root = flex_row();
  root.width = D::points(320);
  root.padding = Edges<D>::all(D::points(10));
  NodeId r = tree.add_node(root, kids);
  tree.compute(in_viewport(tree, r), {800, 600});
  // At 100 wide both texts fit on one line, since 10 and 50 are at most 100, so each is 10 high.
  // The empty third node is stretched to the line's 10.
  expect_box(tree, kids[0], {{10, 10}, {100, 10}});
  expect_box(tree, kids[1], {{110, 10}, {100, 10}});
  expect_box(tree, kids[2], {{210, 10}, {100, 10}});
  // Height follows the tallest item plus padding.
  expect_box(tree, r, {{0, 0}, {320, 30}});
}

TEST(FlexLayout, ShrinkIsWeightedByFactorTimesBasis) {
  LayoutTree tree;
  // min_width 0 turns off the automatic minimum, so only the shrink factors decide. b copies a
  // with shrink 3.
  LayoutStyle a = sized(150, 20);
  a.min_width = D::points(0);
  LayoutStyle b = a;
  b.shrink = 3;
  NodeId na = tree.add_node(a, {});
  NodeId nb = tree.add_node(b, {});
  LayoutStyle root = flex_row();
  root.width = D::points(200);
  NodeId kids[] = {na, nb};
  NodeId r = tree.add_node(root, kids);
  tree.compute(r, {800, 600});
  // 100 px too wide: a gives 100 * 150/600, b gives 100 * 450/600.
  expect_box(tree, na, {{0, 0}, {125, 20}});
  expect_box(tree, nb, {{125, 0}, {75, 20}});
}

TEST(FlexLayout, ShrinkZeroKeepsSizeAndSiblingTakesTheLoss) {
  LayoutTree tree;
  LayoutStyle fixed = sized(32, 32);
  fixed.shrink = 0;
  LayoutStyle text;
  text.grow = 1;
  text.shrink = 1;
  text.basis = D::percent(0);
  text.min_width = D::points(0);
  // With a zero basis and no minimum, the text takes what the fixed item leaves, 100 − 32 = 68. At
  // 68 wide, 300 / 68 rounds up to 5 lines, 50 high. The centred box then sits at (50 − 32) / 2 =
  // 9.
  NodeId nt = tree.add_measured(text, text_like(30, 300));
  NodeId nf = tree.add_node(fixed, {});
  LayoutStyle root = flex_row();
  root.width = D::points(100);
  root.align_items = Align::Center;
  NodeId kids[] = {nt, nf};
  NodeId r = tree.add_node(root, kids);
  tree.compute(in_viewport(tree, r), {800, 600});
  expect_box(tree, nf, {{68, 9}, {32, 32}});  // centred against the 5-line text (50 high)
  EXPECT_NEAR(tree.layout(nt).size.width, 68, 0.01);
}

TEST(FlexLayout, AutomaticMinimumKeepsTheLongestWordUnlessMinWidthIsZeroOrOverflowHidden) {
  struct Case {
    const char* name;
    void (*adjust)(LayoutStyle&);
    float width;
  };
  // A text whose longest word is 40 wide in a row of 30.
  const Case cases[] = {
      {"automatic minimum", [](LayoutStyle&) {}, 40},
      {"min width zero", [](LayoutStyle& s) { s.min_width = D::points(0); }, 30},
      {"overflow hidden", [](LayoutStyle& s) { s.overflow_x = Overflow::Hidden; }, 30},
  };
  // The text's base is its whole 200 line, shrunk toward 30. The automatic minimum, the longest
  // word of 40, stops it at 40 unless min_width 0 or hidden overflow removes that floor.
  for (const Case& c : cases) {
    LayoutTree tree;
    LayoutStyle text;
    c.adjust(text);
    NodeId nt = tree.add_measured(text, text_like(40, 200));
    LayoutStyle root = flex_row();
    root.width = D::points(30);
    NodeId r = tree.add_node(root, std::span<const NodeId>(&nt, 1));
    tree.compute(r, {800, 600});
    EXPECT_NEAR(tree.layout(nt).size.width, c.width, 0.01) << c.name;
  }
}

TEST(FlexLayout, MinAndMaxSizesClampGrowAndShrink) {
  LayoutTree tree;
  LayoutStyle capped;
  capped.grow = 1;
  capped.max_width = D::points(50);
  LayoutStyle open;
  open.grow = 1;
  // Both growing items are empty, so their bases are 0. The 300 splits 150 each until capped hits
  // its max of 50.
  NodeId nc = tree.add_node(capped, {});
  NodeId no = tree.add_node(open, {});
  LayoutStyle floor_item = sized(100, 10);
  floor_item.min_width = D::points(80);
  LayoutStyle other = sized(100, 10);
  other.min_width = D::points(0);
  // Two 100 px items in a 120 px row are 80 too wide, so each shrinks by 40 until nf reaches its
  // min.
  NodeId nf = tree.add_node(floor_item, {});
  NodeId nx = tree.add_node(other, {});

  LayoutStyle grow_row = flex_row();
  grow_row.width = D::points(300);
  grow_row.height = D::points(10);
  NodeId g_kids[] = {nc, no};
  NodeId g = tree.add_node(grow_row, g_kids);
  LayoutStyle shrink_row = flex_row();
  shrink_row.width = D::points(120);
  shrink_row.height = D::points(10);
  NodeId s_kids[] = {nf, nx};
  NodeId s = tree.add_node(shrink_row, s_kids);
  LayoutStyle root = flex_col();
  root.width = D::points(400);
  NodeId r_kids[] = {g, s};
  // The column stacks both rows so one compute lays them all out. The expected boxes are relative
  // to each row.
  NodeId r = tree.add_node(root, r_kids);
  tree.compute(r, {800, 600});

  expect_box(tree, nc, {{0, 0}, {50, 10}});  // frozen at its max, the rest goes to the sibling
  expect_box(tree, no, {{50, 0}, {250, 10}});
  expect_box(tree, nf, {{0, 0}, {80, 10}});  // frozen at its min after the even shrink of 40 each
  expect_box(tree, nx, {{80, 0}, {40, 10}});
  // Min wins over max.
  LayoutTree t2;
  LayoutStyle both = sized(10, 10);
  both.min_width = D::points(30);
  both.max_width = D::points(20);
  NodeId nb = t2.add_node(both, {});
  NodeId r2 = t2.add_node(flex_row(), std::span<const NodeId>(&nb, 1));
  t2.compute(r2, {100, 100});
  EXPECT_NEAR(t2.layout(nb).size.width, 30, 0.01);
}

TEST(FlexLayout, AbsoluteChildIsPlacedByInsetsAgainstThePaddingBox) {
  LayoutTree tree;
  LayoutStyle stretched;
  stretched.position = Position::Absolute;
  // The inset order is top, right, bottom, left, as the expected box shows. x is 2 + 12, y is 2 +
  // 10, the width is 200 − 12 − 8 and the height is 100 − 10 − 0. The insets are measured within
  // the padding box, 200 × 100 inside the 2 px border.
  stretched.inset = {D::points(10), D::points(8), D::points(0), D::points(12)};
  LayoutStyle right_anchored = sized(20, 20);
  right_anchored.position = Position::Absolute;
  right_anchored.inset.right = D::points(5);
  right_anchored.inset.top = D::points(0);
  // The width becomes 25% of 200 = 50. The left inset of 50% is 100, moved by the −9 margin. The
  // bottom inset of 1 puts the top at 2 + 100 − 1 − 4.
  LayoutStyle percent = sized(0, 4);
  percent.width = D::percent(0.25f);
  percent.position = Position::Absolute;
  percent.inset.left = D::percent(0.5f);
  percent.inset.bottom = D::points(1);
  percent.margin.left = D::points(-9);
  NodeId ns = tree.add_node(stretched, {});
  NodeId nr = tree.add_node(right_anchored, {});
  NodeId np = tree.add_node(percent, {});
  LayoutStyle root = flex_row();
  root.width = D::points(204);
  root.height = D::points(104);
  root.border = Edges<float>::all(2);
  root.padding = Edges<D>::all(D::points(20));  // padding does not move absolute children
  NodeId kids[] = {ns, nr, np};
  NodeId r = tree.add_node(root, kids);
  tree.compute(r, {800, 600});
  expect_box(tree, ns, {{14, 12}, {180, 90}});
  expect_box(tree, nr, {{2 + 200 - 5 - 20, 2}, {20, 20}});
  expect_box(tree, np, {{2 + 100 - 9, 2 + 100 - 1 - 4}, {50, 4}});
}

TEST(FlexLayout, JustifyAndAlignPlaceItems) {
  struct Case {
    Justify justify;
    Align align;
    float x0, x1, y0;
  };
  // Two 20x10 items in a 100x50 row, 60 px free.
  const Case cases[] = {
      {Justify::Start, Align::Start, 0, 20, 0},       {Justify::End, Align::End, 60, 80, 40},
      {Justify::Center, Align::Center, 30, 50, 20},   {Justify::SpaceBetween, Align::Start, 0, 80, 0},
      {Justify::SpaceAround, Align::Start, 15, 65, 0}, {Justify::SpaceEvenly, Align::Start, 20, 60, 0},
  };
  // Space-between puts all 60 px in the middle, at 0 and 80. Space-around gives each item 30,
  // split 15 per side, at 15 and 65. Space-evenly makes three gaps of 20, at 20 and 60. Align End
  // puts y at 50 − 10 = 40.
  for (const Case& c : cases) {
    LayoutTree tree;
    NodeId a = tree.add_node(sized(20, 10), {});
    NodeId b = tree.add_node(sized(20, 10), {});
    LayoutStyle root = flex_row();
    root.width = D::points(100);
    root.height = D::points(50);
    root.justify = c.justify;
    root.align_items = c.align;
    NodeId kids[] = {a, b};
    NodeId r = tree.add_node(root, kids);
    tree.compute(r, {800, 600});
    // The enum values print as ints so the failing case can be told apart.
    EXPECT_NEAR(tree.layout(a).location.x, c.x0, 0.01) << static_cast<int>(c.justify);
    EXPECT_NEAR(tree.layout(b).location.x, c.x1, 0.01) << static_cast<int>(c.justify);
    EXPECT_NEAR(tree.layout(a).location.y, c.y0, 0.01) << static_cast<int>(c.align);
  }
}

TEST(FlexLayout, ColumnStretchesWidthAndWrapsTextToIt) {
  LayoutTree tree;
  // The default style stretches the text across the column's content box, 100 minus 10 + 10
  // padding = 80.
  NodeId text = tree.add_measured(LayoutStyle{}, text_like(20, 250));
  LayoutStyle centred;
  centred.align_self = Align::Center;
  NodeId small = tree.add_measured(centred, text_like(20, 40));
  LayoutStyle root = flex_col();
  root.width = D::points(100);
  root.gap_y = 5;
  root.padding.left = D::points(10);
  root.padding.right = D::points(10);
  NodeId kids[] = {text, small};
  NodeId r = tree.add_node(root, kids);
  tree.compute(in_viewport(tree, r), {800, 600});
  expect_box(tree, text, {{10, 0}, {80, 40}});   // 250 / 80 -> 4 lines
  expect_box(tree, small, {{30, 45}, {40, 10}});  // its own width, centred in 80
  // The height is 40 of text, plus the 5 gap, plus 10 for the small text, giving 55.
  expect_box(tree, r, {{0, 0}, {100, 55}});
}

TEST(FlexLayout, BlockStacksChildrenAtFullWidth) {
  LayoutTree tree;
  // In a block parent the text gets the full 120 width, though its measured width is 30, and its
  // one line is 10 high.
  NodeId a = tree.add_measured(LayoutStyle{}, text_like(10, 30));
  NodeId b = tree.add_node(sized(40, 7), {});
  LayoutStyle root;  // display block
  root.width = D::points(120);
  root.padding.top = D::points(4);
  NodeId kids[] = {a, b};
  NodeId r = tree.add_node(root, kids);
  tree.compute(in_viewport(tree, r), {800, 600});
  expect_box(tree, a, {{0, 4}, {120, 10}});
  expect_box(tree, b, {{0, 14}, {40, 7}});
  // The height is 4 of padding + 10 + 7 = 21.
  expect_box(tree, r, {{0, 0}, {120, 21}});
}

TEST(FlexLayout, PercentSizesResolveAgainstTheContentBox) {
  LayoutTree tree;
  LayoutStyle half;
  half.width = D::percent(0.5f);
  half.height = D::percent(1.0f);
  NodeId h = tree.add_node(half, {});
  LayoutStyle root = flex_row();
  root.width = D::points(320);
  root.height = D::points(100);
  root.padding = Edges<D>::all(D::points(10));
  NodeId r = tree.add_node(root, std::span<const NodeId>(&h, 1));
  tree.compute(r, {800, 600});
  // The content box is 300 × 80, so half the width is 150 and the full height is 80, placed at the
  // padding's (10, 10).
  expect_box(tree, h, {{10, 10}, {150, 80}});
}

TEST(FlexLayout, BorderBoxSizeIncludesBorderAndPadding) {
  LayoutTree tree;
  LayoutStyle button = sized(32, 32);
  button.border = Edges<float>::all(1);
  button.display = Display::Flex;
  button.align_items = Align::Center;
  button.justify = Justify::Center;
  NodeId glyph = tree.add_measured(LayoutStyle{}, text_like(10, 10));
  NodeId b = tree.add_node(button, std::span<const NodeId>(&glyph, 1));
  NodeId r = tree.add_node(flex_row(), std::span<const NodeId>(&b, 1));
  tree.compute(r, {800, 600});
  expect_box(tree, b, {{0, 0}, {32, 32}});
  // The 1 px border leaves a 30 × 30 content box, and centring the 10 × 10 glyph gives 1 + (30 −
  // 10) / 2 = 11.
  expect_box(tree, glyph, {{11, 11}, {10, 10}});
}

TEST(FlexLayout, ContentSizeCoversOverflowingChildren) {
  LayoutTree tree;
  LayoutStyle item = sized(50, 60);
  item.shrink = 0;
  NodeId a = tree.add_node(item, {});
  NodeId b = tree.add_node(item, {});
  LayoutStyle scroller = flex_col();
  scroller.width = D::points(100);
  scroller.height = D::points(100);
  scroller.overflow_y = Overflow::Scroll;
  scroller.padding.bottom = D::points(20);
  NodeId kids[] = {a, b};
  NodeId s = tree.add_node(scroller, kids);
  NodeId r = tree.add_node(flex_row(), std::span<const NodeId>(&s, 1));
  tree.compute(r, {800, 600});
  // Items that may not shrink overflow the 80 px content box.
  expect_box(tree, b, {{0, 60}, {50, 60}});
  // 140 is 60 + 60 of items plus the 20 of bottom padding, so content_size counts the padding
  // below the last item.
  EXPECT_NEAR(tree.layout(s).content_size.height, 140, 0.01);
}

TEST(FlexLayout, HiddenNodesTakeNoSpace) {
  LayoutTree tree;
  LayoutStyle none = sized(50, 50);
  none.display = Display::None;
  NodeId hidden = tree.add_node(none, {});
  NodeId shown = tree.add_node(sized(10, 10), {});
  LayoutStyle root = flex_row();
  root.gap_x = 4;
  NodeId kids[] = {hidden, shown};
  NodeId r = tree.add_node(root, kids);
  tree.compute(r, {800, 600});
  // Neither the hidden node's 50 nor the 4 gap before the shown node is applied, so it starts at
  // 0.
  expect_box(tree, shown, {{0, 0}, {10, 10}});
}

TEST(FlexLayout, SpaceBetweenColumnSpreadsThreeChildren) {
  // The QR card's text column: as tall as its frame, padding 4, three blocks.
  LayoutTree tree;
  NodeId a = tree.add_node(sized(10, 40), {});
  NodeId b = tree.add_node(sized(10, 60), {});
  NodeId c = tree.add_node(sized(10, 18), {});
  LayoutStyle column = flex_col();
  column.height = D::points(183);
  column.padding.top = D::points(4);
  column.padding.bottom = D::points(4);
  column.justify = Justify::SpaceBetween;
  NodeId kids[] = {a, b, c};
  NodeId col = tree.add_node(column, kids);
  NodeId r = tree.add_node(flex_row(), std::span<const NodeId>(&col, 1));
  tree.compute(r, {800, 600});
  // The content height is 183 − 8 = 175, and the items use 118, leaving 57 for two gaps of 28.5. b
  // sits at 72.5 and c at 161.
  EXPECT_NEAR(tree.layout(a).location.y, 4, 0.01);
  EXPECT_NEAR(tree.layout(c).location.y + 18, 183 - 4, 0.01);
  // 44 is the bottom of a, 4 + 40.
  float above = tree.layout(b).location.y - 44;
  float below = tree.layout(c).location.y - (tree.layout(b).location.y + 60);
  EXPECT_NEAR(above, below, 0.01);
}

}  // namespace
}  // namespace ui::layout
