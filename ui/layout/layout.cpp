/*
 * Computes border-box sizes and positions for a tree of block containers, single-line flex
 * containers, measured leaves and absolutely positioned children. compute clears every node's
 * per-pass state, then lays out the root. layout_node serves measuring calls (perform = false)
 * from a small per-node cache and otherwise calls layout_uncached. layout_uncached measures a leaf
 * or dispatches to layout_block or layout_flex. Only performing calls write NodeLayout results.
 * Each container finishes in finish_container, which places its absolute children and records the
 * scrollable content size.
 */
#include "ui/layout/layout.h"

#include <algorithm>
#include <cmath>

// Widths flow down the tree and heights come back up, as in a browser: a parent chooses each
// child's border-box width (filling, flexing, stretching or shrinking to fit its content's
// min- and max-content widths), and the child answers its height for that width unless the
// parent fixes it too. Content widths are computed once per node and pass. No node is added
// while a pass runs, so references into the node table stay valid throughout.

namespace ui::layout {

namespace {

// Each node keeps at most eight sizing-to-result pairs, and the oldest is evicted first.
constexpr size_t kCacheEntries = 8;

// Points pass through unchanged. Percent multiplies value as a fraction: 0.5 of a 200 base gives
// 100. A percentage with no base, or Auto, yields no size.
std::optional<float> resolve(Dimension d, std::optional<float> base) {
  switch (d.kind) {
    case Dimension::Kind::Points:
      return d.value;
    case Dimension::Kind::Percent:
      if (base) return d.value * *base;
      return std::nullopt;
    case Dimension::Kind::Auto:
      break;
  }
  return std::nullopt;
}

// min wins over max, as in CSS.
float clamp_size(float v, std::optional<float> min, std::optional<float> max) {
  // Example: v = 50 with min 80 and max 60 becomes 60 after the max, then 80 after the min.
  if (max) v = std::min(v, *max);
  if (min) v = std::max(v, *min);
  return v;
}

// Percentages of an unknown base count as zero, as margins and padding do while content
// widths are measured.
Edges<float> resolve_edges(const Edges<Dimension>& edges, std::optional<float> base) {
  auto r = [&](Dimension d) { return resolve(d, base).value_or(0.0f); };
  return {r(edges.top), r(edges.right), r(edges.bottom), r(edges.left)};
}

float horizontal(const Edges<float>& e) { return e.left + e.right; }
float vertical(const Edges<float>& e) { return e.top + e.bottom; }

// Padding (percentages against the containing block's width, on every side) plus border.
Edges<float> padding_border(const LayoutStyle& s, std::optional<float> cb_width) {
  Edges<float> p = resolve_edges(s.padding, cb_width);
  // Border widths are already in points and are added after padding resolves.
  return {p.top + s.border.top, p.right + s.border.right, p.bottom + s.border.bottom, p.left + s.border.left};
}

// The fractions of free space before the first item and between items; with too little
// room the distributed alignments fall back to the start.
std::pair<float, float> distribute(Justify justify, float free, size_t count) {
  // Examples: SpaceBetween with free 30 and 4 items gives (0, 10); SpaceAround with 3 items gives
  // (5, 10); SpaceEvenly with 2 items gives (10, 10). Start, End and Center are not guarded, so
  // negative free space shifts Center's items back by half the overflow.
  const float n = static_cast<float>(count);
  switch (justify) {
    case Justify::Start:
      return {0, 0};
    case Justify::End:
      return {free, 0};
    case Justify::Center:
      return {free / 2, 0};
    case Justify::SpaceBetween:
      if (free <= 0 || count < 2) return {0, 0};
      return {0, free / (n - 1)};
    case Justify::SpaceAround:
      if (free <= 0 || count == 0) return {0, 0};
      return {free / n / 2, free / n};
    case Justify::SpaceEvenly:
      if (free <= 0) return {0, 0};
      return {free / (n + 1), free / (n + 1)};
  }
  return {0, 0};
}

}  // namespace

// Per-item working state of a flex line. basis is the flex base size, hypothetical is that size
// clamped, and target is the main size after flexing. cross is the cross size, and the positions
// are relative to the container's content box. resolve_flexible_lengths reads and writes frozen.
struct LayoutTree::FlexItem {
  NodeId id = 0;
  Align align = Align::Stretch;
  bool stretch = false;  // stretched along the cross axis to the line
  Edges<float> margin;
  Edges<float> pb;
  float main_pb = 0, cross_pb = 0;
  std::optional<float> min_main, max_main, min_cross, max_cross;
  float basis = 0;
  float hypothetical = 0;
  float target = 0;
  float cross = 0;
  float main_pos = 0;
  float cross_pos = 0;
  bool frozen = false;
  bool definite_basis = false;

  float margins_main(bool row) const { return row ? horizontal(margin) : vertical(margin); }
  float margins_cross(bool row) const { return row ? vertical(margin) : horizontal(margin); }
  // An item is never made smaller than its own padding and border along either axis, even below
  // its min or max.
  float clamp_main(float v) const { return std::max(clamp_size(v, min_main, max_main), main_pb); }
  float clamp_cross(float v) const { return std::max(clamp_size(v, min_cross, max_cross), cross_pb); }

  // The main-axis space the items take at their targets, and at their hypothetical sizes;
  // margins and gaps included.
  static float used_space(const std::vector<FlexItem>& items, float gaps, bool row) {
    float used = gaps;
    for (const FlexItem& it : items) used += it.margins_main(row) + it.target;
    return used;
  }
  static float hypothetical_space(const std::vector<FlexItem>& items, float gaps, bool row) {
    float used = gaps;
    for (const FlexItem& it : items) used += it.hypothetical + it.margins_main(row);
    return used;
  }
};

namespace {

// A node's own box once its parent has chosen its width (and maybe its height).
struct OwnBox {
  Edges<float> pb;
  float width = 0;
  std::optional<float> height;           // border box, fixed by the parent or the style
  std::optional<float> min_h, max_h;
  float inner_w = 0;
  std::optional<float> inner_h;          // the fixed content height
  std::optional<float> percent_base_h;   // the content height where percentages may use it
};

// The width is never below padding plus border. A height from the parent is taken as given and is
// not clamped by min or max. Otherwise the style height applies, unless auto_height asks for the
// content height, and it is clamped. Percentages in the content see a base height only when that
// height is definite.
OwnBox own_box(const LayoutStyle& s, float width, std::optional<float> height, bool height_definite, float cb_width,
               std::optional<float> cb_height, bool auto_height) {
  OwnBox b;
  b.pb = padding_border(s, cb_width);
  const float pb_w = horizontal(b.pb);
  const float pb_h = vertical(b.pb);
  b.width = std::max(width, pb_w);
  b.min_h = resolve(s.min_height, cb_height);
  b.max_h = resolve(s.max_height, cb_height);
  bool definite = height_definite;
  if (height) {
    b.height = std::max(*height, pb_h);
  } else if (auto h = auto_height ? std::nullopt : resolve(s.height, cb_height)) {
    b.height = std::max(clamp_size(*h, b.min_h, b.max_h), pb_h);
    definite = true;
  }
  b.inner_w = std::max(0.0f, b.width - pb_w);
  if (b.height) {
    b.inner_h = std::max(0.0f, *b.height - pb_h);
    if (definite) b.percent_base_h = b.inner_h;
  }
  return b;
}

// A fixed height wins. Otherwise the content height is clamped by min and max, but never below
// padding plus border.
float final_height(const OwnBox& b, float content_height) {
  if (b.height) return *b.height;
  return std::max(clamp_size(content_height, b.min_h, b.max_h), vertical(b.pb));
}

}  // namespace

// Ids are positions in nodes_ in creation order, so the returned id is the last index.
NodeId LayoutTree::add_node(const LayoutStyle& style, std::span<const NodeId> children) {
  Node node;
  node.style = style;
  node.children.assign(children.begin(), children.end());
  nodes_.push_back(std::move(node));
  return static_cast<NodeId>(nodes_.size() - 1);
}

// A leaf whose content size comes from measure, which layout_uncached calls with the inner width
// and any fixed inner height.
NodeId LayoutTree::add_measured(const LayoutStyle& style, MeasureFn measure) {
  Node node;
  node.style = style;
  node.measure = std::move(measure);
  nodes_.push_back(std::move(node));
  return static_cast<NodeId>(nodes_.size() - 1);
}

void LayoutTree::compute(NodeId root, Size available) {
  // Every cache, memoised intrinsic width and result is cleared, so nothing from an earlier
  // compute is reused.
  for (Node& n : nodes_) {
    n.cache.clear();
    n.intrinsic.reset();
    n.result = {};
  }
  const LayoutStyle& s = nodes_[root].style;
  const Edges<float> pb = padding_border(s, available.width);
  // The root fills the available width unless its style sets one. The result is clamped and kept
  // at least as wide as padding plus border. The height is resolved the same way and is passed as
  // definite.
  float width = resolve(s.width, available.width).value_or(available.width);
  width = std::max(clamp_size(width, resolve(s.min_width, available.width), resolve(s.max_width, available.width)),
                   horizontal(pb));
  float height = resolve(s.height, available.height).value_or(available.height);
  height = std::max(
      clamp_size(height, resolve(s.min_height, available.height), resolve(s.max_height, available.height)),
      vertical(pb));
  const Sizing sizing{width, height, true, available.width, available.height};
  const Laid laid = layout_node(root, sizing, true);
  // The root always sits at the origin.
  nodes_[root].result.location = {};
  nodes_[root].result.size = laid.size;
}

LayoutTree::Laid LayoutTree::layout_node(NodeId node, const Sizing& sizing, bool perform) {
  auto& cache = nodes_[node].cache;
  // Only measuring calls read the cache. Performing calls always run so that results get written,
  // but their answers are cached too, so later measurements with the same sizing reuse them.
  if (!perform) {
    for (const CacheEntry& e : cache) {
      if (e.sizing == sizing) return e.laid;
    }
  }
  const Laid laid = layout_uncached(node, sizing, perform);
  auto& entries = nodes_[node].cache;
  if (entries.size() >= kCacheEntries) entries.erase(entries.begin());
  entries.push_back({sizing, laid});
  return laid;
}

LayoutTree::Laid LayoutTree::layout_uncached(NodeId node, const Sizing& z, bool perform) {
  Node& n = nodes_[node];
  const LayoutStyle& s = n.style;
  // A hidden node takes no space and, when performed, keeps an empty result.
  if (s.display == Display::None) {
    if (perform) n.result = {};
    return {};
  }
  // A node with a measure function is treated as a leaf even if it has children. Anything that is
  // not Block lays out as flex.
  if (n.measure == nullptr && !n.children.empty()) {
    return s.display == Display::Block ? layout_block(node, z, perform) : layout_flex(node, z, perform);
  }
  const OwnBox b = own_box(s, z.width, z.height, z.height_definite, z.cb_width, z.cb_height, z.auto_height);
  // The content's height counts even under a set height: flex items are not made smaller
  // than it by default.
  float content_height = vertical(b.pb);
  if (n.measure) {
    // The measure function gets a definite inner width, plus the inner height when that is fixed
    // or max-content when it is not.
    const AvailableSpace avail_h = b.inner_h ? AvailableSpace::definite(*b.inner_h) : AvailableSpace::max_content();
    content_height += n.measure(b.inner_w, b.inner_h, AvailableSpace::definite(b.inner_w), avail_h).height;
  }
  // content_height includes padding and border, so callers can compare it with border-box heights.
  const Laid laid{{b.width, final_height(b, content_height)}, content_height};
  if (perform) {
    n.result.size = laid.size;
    n.result.content_size = laid.size;
  }
  return laid;
}

// Memoised per node for the whole compute, since a node's content widths do not depend on where it
// is placed.
LayoutTree::Intrinsic LayoutTree::intrinsic_widths(NodeId node) {
  if (nodes_[node].intrinsic) return *nodes_[node].intrinsic;
  Intrinsic out;
  const Node& n = nodes_[node];
  if (n.measure) {
    // The min-content width is asked for by offering min-content space, as narrow as the content
    // can wrap. The max-content width is asked for by offering unlimited space.
    out.min_content =
        n.measure(std::nullopt, std::nullopt, AvailableSpace::min_content(), AvailableSpace::max_content()).width;
    out.max_content =
        n.measure(std::nullopt, std::nullopt, AvailableSpace::max_content(), AvailableSpace::max_content()).width;
  } else if (!n.children.empty()) {
    const LayoutStyle& s = n.style;
    // A single-line row lays its items side by side; columns and blocks stack them.
    const bool row = s.display == Display::Flex && s.direction == FlexDirection::Row;
    std::vector<NodeId> absolutes;
    const std::vector<NodeId> in_flow = in_flow_children(node, absolutes);
    for (NodeId child : in_flow) {
      const Intrinsic c = contribution(child, row);
      if (row) {
        out.min_content += c.min_content;
        out.max_content += c.max_content;
      } else {
        out.min_content = std::max(out.min_content, c.min_content);
        out.max_content = std::max(out.max_content, c.max_content);
      }
    }
    // Gaps count only between items in a row: 3 items with gap_x 4 add 8 to both widths.
    if (row && in_flow.size() > 1) {
      const float gaps = s.gap_x * static_cast<float>(in_flow.size() - 1);
      out.min_content += gaps;
      out.max_content += gaps;
    }
  }
  nodes_[node].intrinsic = out;
  return out;
}

// The outer width a child adds to its parent's intrinsic widths, with margins included. min and
// max clamp the border box, so margins are added only at the end.
LayoutTree::Intrinsic LayoutTree::contribution(NodeId node, bool row_item) {
  const LayoutStyle& s = nodes_[node].style;
  // The containing block's width is what is being measured, so percentages of it count as
  // auto (sizes) or zero (padding and margins).
  const float pb = horizontal(padding_border(s, std::nullopt));
  const float margins = horizontal(resolve_edges(s.margin, std::nullopt));
  const auto width = resolve(s.width, std::nullopt);
  const auto min_w = resolve(s.min_width, std::nullopt);
  const auto max_w = resolve(s.max_width, std::nullopt);
  auto clamp = [&](float border_box) { return std::max(clamp_size(border_box, min_w, max_w), pb); };
  Intrinsic c;
  if (width) {
    c = {clamp(*width), clamp(*width)};
  } else {
    const Intrinsic in = intrinsic_widths(node);
    // Example: min-content 40 with padding 10 gives 50. A 60-point min_width raises that to 60.
    c = {clamp(in.min_content + pb), clamp(in.max_content + pb)};
  }
  // In a row, an item that may not grow gives no more than its set flex basis, and one
  // that may not shrink no less, within its min and max sizes and its automatic minimum.
  const auto basis = resolve(s.basis, std::nullopt);
  if (row_item && basis && (s.grow == 0 || s.shrink == 0)) {
    std::optional<float> min = min_w;
    // An auto min-width on visible overflow means the automatic minimum. That minimum is the
    // content's min-content width, lowered by a set width or a max.
    if (s.min_width.is_auto() && s.overflow_x == Overflow::Visible) {
      float content_min = intrinsic_widths(node).min_content + pb;
      if (width) content_min = std::min(content_min, std::max(*width, pb));
      if (max_w) content_min = std::min(content_min, *max_w);
      min = content_min;
    }
    auto by_basis = [&](float v) {
      const float b = std::max(*basis, pb);
      if (s.grow == 0) v = std::min(v, b);
      if (s.shrink == 0) v = std::max(v, b);
      return std::max(clamp_size(v, min, max_w), pb);
    };
    c = {by_basis(c.min_content), by_basis(c.max_content)};
  }
  return {c.min_content + margins, c.max_content + margins};
}

// The available width is clamped between the min- and max-content widths of the content box.
// Example: min 50, max 200, available 120 and padding 20 give an inner width of 100, so the result
// is 120. Available space below the minimum gives the minimum.
float LayoutTree::fit_content_width(NodeId node, float available, std::optional<float> cb_width) {
  const float pb = horizontal(padding_border(nodes_[node].style, cb_width));
  const Intrinsic in = intrinsic_widths(node);
  return std::min(std::max(in.min_content, available - pb), in.max_content) + pb;
}

// Hidden children are skipped entirely. Absolutely positioned ones are collected into absolutes in
// child order and take no part in flow.
std::vector<NodeId> LayoutTree::in_flow_children(NodeId node, std::vector<NodeId>& absolutes) const {
  std::vector<NodeId> in_flow;
  in_flow.reserve(nodes_[node].children.size());
  for (NodeId child : nodes_[node].children) {
    const LayoutStyle& cs = nodes_[child].style;
    if (cs.display == Display::None) continue;
    (cs.position == Position::Absolute ? absolutes : in_flow).push_back(child);
  }
  return in_flow;
}

void LayoutTree::finish_container(NodeId node, Size size, const Edges<float>& pb, std::span<const NodeId> absolutes,
                                  Point extent, StaticArea area) {
  const LayoutStyle& s = nodes_[node].style;
  NodeLayout& result = nodes_[node].result;
  result.size = size;
  // Insets and percentages of absolute children resolve against the padding box, which is the
  // border box minus the border.
  const Size padding_box{size.width - s.border.left - s.border.right, size.height - s.border.top - s.border.bottom};
  area.origin = {pb.left, pb.top};
  // Children without insets take their static position within the content box.
  area.size = {std::max(0.0f, size.width - horizontal(pb)), std::max(0.0f, size.height - vertical(pb))};
  for (NodeId id : absolutes) {
    place_absolute(id, padding_box, s.border, area);
    const NodeLayout& r = nodes_[id].result;
    extent.x = std::max(extent.x, r.location.x + r.size.width);
    extent.y = std::max(extent.y, r.location.y + r.size.height);
  }
  // The scrollable size is at least the box itself. It grows to the furthest child edge plus the
  // end padding.
  result.content_size = {std::max(size.width, extent.x + pb.right), std::max(size.height, extent.y + pb.bottom)};
}

LayoutTree::Laid LayoutTree::layout_block(NodeId node, const Sizing& z, bool perform) {
  const LayoutStyle& s = nodes_[node].style;
  const OwnBox b = own_box(s, z.width, z.height, z.height_definite, z.cb_width, z.cb_height, z.auto_height);
  const Point origin{b.pb.left, b.pb.top};

  // y runs down from the content box's top. Vertical margins add up and never collapse.
  float y = 0;
  Point extent;
  std::vector<NodeId> absolutes;
  for (NodeId child : in_flow_children(node, absolutes)) {
    const LayoutStyle& cs = nodes_[child].style;
    const Edges<float> m = resolve_edges(cs.margin, b.inner_w);
    const auto min_w = resolve(cs.min_width, b.inner_w);
    const auto max_w = resolve(cs.max_width, b.inner_w);
    // An auto width fills the inner width minus the horizontal margins before min and max apply.
    // Example: inner 300 with margins 10 and 20 gives 270.
    const float w = clamp_size(resolve(cs.width, b.inner_w).value_or(b.inner_w - m.left - m.right), min_w, max_w);
    // Children get an auto height. Their percentage heights resolve only when this block's own
    // height is definite.
    const Laid laid = layout_node(child, Sizing{w, std::nullopt, false, b.inner_w, b.percent_base_h}, perform);
    if (perform) {
      nodes_[child].result.location = origin + Point{m.left, y + m.top};
      nodes_[child].result.size = laid.size;
      extent.x = std::max(extent.x, origin.x + m.left + laid.size.width + m.right);
    }
    y += m.top + laid.size.height + m.bottom;
  }
  const float content_height = y + vertical(b.pb);
  const Size size{b.width, final_height(b, content_height)};
  if (perform) {
    extent.y = origin.y + y;
    finish_container(node, size, b.pb, absolutes, extent, StaticArea{});
  }
  return {size, content_height};
}

LayoutTree::FlexItem LayoutTree::flex_item(NodeId id, const LayoutStyle& s, float inner_w, std::optional<float> pct_h) {
  const bool row = s.direction == FlexDirection::Row;
  const LayoutStyle& cs = nodes_[id].style;
  FlexItem it;
  it.id = id;
  it.margin = resolve_edges(cs.margin, inner_w);
  it.pb = padding_border(cs, inner_w);
  const float item_pb_w = horizontal(it.pb);
  const float item_pb_h = vertical(it.pb);
  // align_self overrides the container's align_items, and Auto at both levels means Stretch.
  Align a = cs.align_self != Align::Auto ? cs.align_self : s.align_items;
  it.align = a == Align::Auto ? Align::Stretch : a;
  const Dimension cross_dim = row ? cs.height : cs.width;
  // A percentage that cannot resolve still keeps the item from stretching.
  it.stretch = it.align == Align::Stretch && cross_dim.is_auto();

  const auto min_w = resolve(cs.min_width, inner_w);
  const auto max_w = resolve(cs.max_width, inner_w);
  const auto min_h = resolve(cs.min_height, pct_h);
  const auto max_h = resolve(cs.max_height, pct_h);
  it.main_pb = row ? item_pb_w : item_pb_h;
  it.cross_pb = row ? item_pb_h : item_pb_w;
  it.max_main = row ? max_w : max_h;
  it.min_cross = row ? min_h : min_w;
  it.max_cross = row ? max_h : max_w;

  std::optional<float> style_main;
  if (row) {
    style_main = resolve(cs.width, inner_w);
  } else {
    style_main = resolve(cs.height, pct_h);
    // A column item's width is known before its height.
    if (auto w = resolve(cs.width, inner_w)) {
      // A column item's width is its set width if any. Otherwise a stretched item fills the inner
      // width minus its margins, and any other item takes its fit-content width.
      it.cross = it.clamp_cross(*w);
    } else if (it.stretch) {
      it.cross = it.clamp_cross(inner_w - horizontal(it.margin));
    } else {
      it.cross = it.clamp_cross(fit_content_width(id, inner_w - horizontal(it.margin), inner_w));
    }
  }
  if (style_main) style_main = std::max(*style_main, it.main_pb);
  // The content's own main size: the max-content width, or the height at the item's width.
  auto content_main = [&] {
    if (row) return intrinsic_widths(id).max_content + item_pb_w;
    // auto_height makes own_box ignore the item's style height, so the measurement yields the
    // content's own height at this width.
    return layout_node(id, Sizing{it.cross, std::nullopt, false, inner_w, pct_h, true}, false).content_height;
  };

  // The flex base size, which the item's own min and max sizes do not clamp.
  // A percentage of an indefinite container sizes the item by its content.
  std::optional<float> basis = resolve(cs.basis, row ? std::optional<float>(inner_w) : pct_h);
  // An auto basis falls back to the set main size. If there is none either, content_main supplies
  // it.
  if (!basis && cs.basis.is_auto()) basis = style_main;
  it.definite_basis = basis.has_value();
  it.basis = std::max(basis ? *basis : content_main(), it.main_pb);

  // The automatic minimum size keeps an item from shrinking below its content unless it
  // clips its overflow; a set size lowers it.
  const Dimension min_dim = row ? cs.min_width : cs.min_height;
  const Overflow main_overflow = row ? cs.overflow_x : cs.overflow_y;
  if (min_dim.is_auto()) {
    if (main_overflow == Overflow::Visible) {
      float content_min = row ? intrinsic_widths(id).min_content + item_pb_w : content_main();
      if (style_main) content_min = std::min(content_min, *style_main);
      if (it.max_main) content_min = std::min(content_min, *it.max_main);
      it.min_main = content_min;
    }
  } else {
    // An explicit minimum that cannot resolve is dropped in a row but becomes zero in a column.
    it.min_main = row ? min_w : min_h.value_or(0.0f);
  }
  it.hypothetical = it.clamp_main(it.basis);
  return it;
}

void LayoutTree::resolve_flexible_lengths(std::vector<FlexItem>& items, float main_size, float gaps, bool row) const {
  // Growing or shrinking is decided once, from the hypothetical sizes, before any item flexes.
  const bool growing = FlexItem::hypothetical_space(items, gaps, row) < main_size;
  for (FlexItem& it : items) {
    const LayoutStyle& cs = nodes_[it.id].style;
    const float factor = growing ? cs.grow : cs.shrink;
    // Items that cannot flex are frozen at their hypothetical size. These are items with a zero
    // factor, growing items already cut below their basis by a max, and shrinking items already
    // pushed above it by a min.
    it.frozen = factor == 0 || (growing && it.basis > it.hypothetical) || (!growing && it.basis < it.hypothetical);
    it.target = it.frozen ? it.hypothetical : it.basis;
  }
  const float initial_free = main_size - FlexItem::used_space(items, gaps, row);
  std::vector<float> unclamped(items.size());
  // Every round freezes at least one item: all of them when nothing was clamped, otherwise every
  // item clamped the same way as the net violation. So the loop ends within items.size() + 1
  // rounds.
  for (size_t round = 0; round <= items.size(); ++round) {
    if (std::all_of(items.begin(), items.end(), [](const FlexItem& it) { return it.frozen; })) break;
    for (FlexItem& it : items) {
      if (!it.frozen) it.target = it.basis;
    }
    float remaining = main_size - FlexItem::used_space(items, gaps, row);
    float sum_factors = 0;
    float sum_scaled = 0;
    for (const FlexItem& it : items) {
      if (it.frozen) continue;
      const LayoutStyle& cs = nodes_[it.id].style;
      sum_factors += growing ? cs.grow : cs.shrink;
      // Shrinking is weighted by the inner (content-box) base size.
      sum_scaled += cs.shrink * (it.basis - it.main_pb);
    }
    // Factors summing below 1 hand out only that fraction of the initial free space. A lone item
    // with grow 0.5 and 100 free gains 50.
    if (sum_factors < 1) {
      const float v = initial_free * sum_factors;
      if (std::fabs(v) < std::fabs(remaining)) remaining = v;
    }
    float total_violation = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      FlexItem& it = items[i];
      if (it.frozen) continue;
      const LayoutStyle& cs = nodes_[it.id].style;
      float t = it.basis;
      if (growing) {
        if (sum_factors > 0) t += remaining * cs.grow / sum_factors;
      } else if (sum_scaled > 0) {
        // Example: inner bases 100 and 300, each with shrink 1, and remaining −80 give sum_scaled
        // 400. The first item loses 20 and the second loses 60.
        t += remaining * cs.shrink * (it.basis - it.main_pb) / sum_scaled;
      }
      unclamped[i] = t;
      it.target = it.clamp_main(t);
      total_violation += it.target - t;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      FlexItem& it = items[i];
      if (it.frozen) continue;
      const float violation = it.target - unclamped[i];
      // A net positive violation means min clamps added space, so the items raised by a min
      // freeze. A net negative one freezes the items cut by a max. Zero freezes them all.
      if (total_violation == 0 || (total_violation > 0 && violation > 0) || (total_violation < 0 && violation < 0)) {
        it.frozen = true;
      }
    }
  }
}

// Each row item is measured at its flexed width with an auto height. The return value is the
// tallest outer height, margins included.
float LayoutTree::row_item_heights(std::vector<FlexItem>& items, float inner_w, std::optional<float> pct_h) {
  for (FlexItem& it : items) {
    it.cross = layout_node(it.id, Sizing{it.target, std::nullopt, false, inner_w, pct_h}, false).size.height;
  }
  float tallest = 0;
  for (const FlexItem& it : items) tallest = std::max(tallest, it.cross + it.margins_cross(true));
  return tallest;
}

void LayoutTree::position_flex_line(std::vector<FlexItem>& items, Justify justify, float free, float gap,
                                    float line_cross, bool row) {
  auto [leading, between] = distribute(justify, free, items.size());
  // The gap is added to the spacing from justify, so items are separated by both.
  between += gap;
  float pos = leading;
  for (FlexItem& it : items) {
    const float m_start = row ? it.margin.left : it.margin.top;
    const float c_start = row ? it.margin.top : it.margin.left;
    const float c_end = row ? it.margin.bottom : it.margin.right;
    it.main_pos = pos + m_start;
    pos += it.margins_main(row) + it.target + between;
    switch (it.align) {
      case Align::End:
        // End places the item flush with the line's end, inside its end margin. Center centres it
        // between its margins. Start and Stretch keep it at its start margin.
        it.cross_pos = line_cross - it.cross - c_end;
        break;
      case Align::Center:
        it.cross_pos = c_start + (line_cross - it.cross - c_start - c_end) / 2;
        break;
      default:
        it.cross_pos = c_start;
        break;
    }
  }
}

Point LayoutTree::place_flex_items(const std::vector<FlexItem>& items, Point origin, bool row, bool main_definite,
                                   float inner_w, std::optional<float> pct_h) {
  Point extent;
  for (const FlexItem& it : items) {
    Sizing cz{row ? it.target : it.cross, std::nullopt, false, inner_w, pct_h};
    if (!row) {
      cz.height = it.target;
      // A column item's flexed height counts as definite for its content when the container's
      // height does or when the item's basis was definite.
      cz.height_definite = main_definite || it.definite_basis;
    } else if (it.stretch) {
      // A stretched item's height is definite for its content once the line is known.
      cz.height = it.cross;
      cz.height_definite = true;
    }
    const Laid child = layout_node(it.id, cz, true);
    const Point loc = row ? Point{it.main_pos, it.cross_pos} : Point{it.cross_pos, it.main_pos};
    NodeLayout& r = nodes_[it.id].result;
    r.location = origin + loc;
    r.size = child.size;
    extent.x = std::max(extent.x, r.location.x + child.size.width + it.margin.right);
    extent.y = std::max(extent.y, r.location.y + child.size.height + it.margin.bottom);
  }
  return extent;
}

LayoutTree::Laid LayoutTree::layout_flex(NodeId node, const Sizing& z, bool perform) {
  const LayoutStyle& s = nodes_[node].style;
  const bool row = s.direction == FlexDirection::Row;
  const float gap = row ? s.gap_x : s.gap_y;
  const OwnBox b = own_box(s, z.width, z.height, z.height_definite, z.cb_width, z.cb_height, z.auto_height);
  const float pb_h = vertical(b.pb);
  const float inner_w = b.inner_w;
  const std::optional<float> pct_h = b.percent_base_h;

  std::vector<FlexItem> items;
  std::vector<NodeId> absolutes;
  for (NodeId id : in_flow_children(node, absolutes)) items.push_back(flex_item(id, s, inner_w, pct_h));

  const float gaps = items.size() > 1 ? gap * static_cast<float>(items.size() - 1) : 0.0f;
  // The container's inner main size: its width, or its height, set or from the items.
  float main_size;
  float content_height = 0;
  if (row) {
    main_size = inner_w;
  } else {
    // A column's content height is the sum of its items' hypothetical sizes, margins, gaps and
    // padding plus border.
    content_height = FlexItem::hypothetical_space(items, gaps, row) + pb_h;
    // The column's main size is its fixed inner height, or else that content height clamped by min
    // and max.
    main_size = b.inner_h ? *b.inner_h : final_height(b, content_height) - pb_h;
  }
  resolve_flexible_lengths(items, main_size, gaps, row);

  // Cross sizes. A row item's height follows from its width; a single line is as tall as
  // the container's content box, which is as tall as its tallest item unless set.
  float line_cross = inner_w;
  if (row) {
    content_height = row_item_heights(items, inner_w, pct_h) + pb_h;
    line_cross = final_height(b, content_height) - pb_h;
    for (FlexItem& it : items) {
      // Stretched items get the line's height minus their margins only after the line height is
      // known, clamped to their own cross limits.
      if (it.stretch) it.cross = it.clamp_cross(line_cross - it.margins_cross(row));
    }
  }

  // A column's height is its main size and does not depend on the flexed item sizes, so items may
  // overflow it.
  const Size size{b.width, row ? line_cross + pb_h : main_size + pb_h};
  const Laid laid{size, content_height};
  // A measuring call stops here. No child is laid out for real and nothing is positioned.
  if (!perform) return laid;

  // The free space after flexing goes negative when the items overflow, and justify then places
  // them accordingly.
  position_flex_line(items, s.justify, main_size - FlexItem::used_space(items, gaps, row), gap, line_cross, row);
  // After flexing, a column item's height counts as definite where the container's does,
  // or where its flex basis did.
  const bool main_definite = row || pct_h.has_value();
  const Point extent = place_flex_items(items, Point{b.pb.left, b.pb.top}, row, main_definite, inner_w, pct_h);
  finish_container(node, size, b.pb, absolutes, extent,
                   StaticArea{{}, {}, true, s.direction, s.justify, s.align_items});
  return laid;
}

void LayoutTree::place_absolute(NodeId child, Size padding_box, Edges<float> border, const StaticArea& area) {
  const LayoutStyle& cs = nodes_[child].style;
  const float pbw = padding_box.width;
  const float pbh = padding_box.height;
  const auto left = resolve(cs.inset.left, pbw);
  const auto right = resolve(cs.inset.right, pbw);
  const auto top = resolve(cs.inset.top, pbh);
  const auto bottom = resolve(cs.inset.bottom, pbh);
  const Edges<float> m = resolve_edges(cs.margin, pbw);
  const auto min_w = resolve(cs.min_width, pbw);
  const auto max_w = resolve(cs.max_width, pbw);

  float w;
  if (auto sw = resolve(cs.width, pbw)) {
    w = *sw;
  } else if (left && right) {
    // With both horizontal insets and an auto width, the box fills the padding box between them,
    // less its margins.
    w = pbw - *left - *right - m.left - m.right;
  } else {
    // Otherwise the box shrinks to fit the width left after any one inset and its margins.
    w = fit_content_width(child, pbw - left.value_or(0) - right.value_or(0) - m.left - m.right, pbw);
  }
  w = clamp_size(w, min_w, max_w);
  Sizing z{w, std::nullopt, false, pbw, pbh};
  // The height is stretched between the top and bottom insets only when the style height is auto.
  if (cs.height.is_auto() && top && bottom) {
    const auto min_h = resolve(cs.min_height, pbh);
    const auto max_h = resolve(cs.max_height, pbh);
    z.height = clamp_size(pbh - *top - *bottom - m.top - m.bottom, min_h, max_h);
    z.height_definite = true;
  }
  const Size size = layout_node(child, z, true).size;

  // Without insets on an axis the box sits where it would as the container's only item.
  const bool row = area.direction == FlexDirection::Row;
  const Align self = cs.align_self != Align::Auto ? cs.align_self : area.align;
  // The static position mimics a lone flex item. On the main axis, the distributed justifications
  // centre it like Center, and SpaceBetween stays at the start. On the cross axis, align_self or
  // the container's alignment decides, and Stretch stays at the start. A block container always
  // uses offset zero.
  auto static_offset = [&](bool main_axis, float free) {
    if (!area.flex) return 0.0f;
    if (main_axis) {
      switch (area.justify) {
        case Justify::End:
          return free;
        case Justify::Center:
        case Justify::SpaceAround:
        case Justify::SpaceEvenly:
          return free / 2;
        default:
          return 0.0f;
      }
    }
    switch (self) {
      case Align::End:
        return free;
      case Align::Center:
        return free / 2;
      default:
        return 0.0f;
    }
  };
  float x;
  if (left) {
    x = border.left + *left + m.left;
  } else if (right) {
    // A right inset is measured from the padding box's right edge. border.left is added because
    // locations are relative to the container's border box.
    x = border.left + pbw - *right - size.width - m.right;
  } else {
    x = area.origin.x + m.left + static_offset(row, area.size.width - size.width - m.left - m.right);
  }
  float y;
  if (top) {
    y = border.top + *top + m.top;
  } else if (bottom) {
    y = border.top + pbh - *bottom - size.height - m.bottom;
  } else {
    y = area.origin.y + m.top + static_offset(!row, area.size.height - size.height - m.top - m.bottom);
  }
  nodes_[child].result.location = {x, y};
  nodes_[child].result.size = size;
}

}  // namespace ui::layout
