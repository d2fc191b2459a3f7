#include "ui/layout/layout.h"

#include <algorithm>
#include <cmath>

namespace ui::layout {

namespace {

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

float resolve_or_zero(Dimension d, std::optional<float> base) { return resolve(d, base).value_or(0.0f); }

// min wins over max, as in CSS.
float clamp_size(float v, std::optional<float> min, std::optional<float> max) {
  if (max) v = std::min(v, *max);
  if (min) v = std::max(v, *min);
  return v;
}

AvailableSpace shrink_space(AvailableSpace space, float by) {
  if (space.kind != AvailableSpace::Kind::Definite) return space;
  return AvailableSpace::definite(std::max(0.0f, space.value - by));
}

Edges<float> resolve_edges(const Edges<Dimension>& edges, std::optional<float> base) {
  return {resolve_or_zero(edges.top, base), resolve_or_zero(edges.right, base), resolve_or_zero(edges.bottom, base),
          resolve_or_zero(edges.left, base)};
}

// A node's own box, resolved against its parent's inner size: padding and border, the
// min and max sizes, the border-box width and height that are already fixed (by the caller
// or the style), and the space left for the content inside.
struct ResolvedBox {
  Edges<float> padding;
  float pb_w = 0;
  float pb_h = 0;
  std::optional<float> min_w, max_w, min_h, max_h;
  std::optional<float> width, height;
  std::optional<float> inner_w, inner_h;
  AvailableSpace avail_inner_w, avail_inner_h;
};

ResolvedBox resolve_box(const LayoutStyle& s, std::optional<float> known_w, std::optional<float> known_h,
                        std::optional<float> parent_w, std::optional<float> parent_h, AvailableSpace avail_w,
                        AvailableSpace avail_h) {
  ResolvedBox b;
  // Percent padding resolves against the parent's width on every side, as in CSS.
  b.padding = resolve_edges(s.padding, parent_w);
  b.pb_w = b.padding.left + b.padding.right + s.border.left + s.border.right;
  b.pb_h = b.padding.top + b.padding.bottom + s.border.top + s.border.bottom;
  b.min_w = resolve(s.min_width, parent_w);
  b.max_w = resolve(s.max_width, parent_w);
  b.min_h = resolve(s.min_height, parent_h);
  b.max_h = resolve(s.max_height, parent_h);
  b.width = known_w;
  if (!b.width) {
    if (auto w = resolve(s.width, parent_w)) b.width = std::max(clamp_size(*w, b.min_w, b.max_w), b.pb_w);
  }
  b.height = known_h;
  if (!b.height) {
    if (auto h = resolve(s.height, parent_h)) b.height = std::max(clamp_size(*h, b.min_h, b.max_h), b.pb_h);
  }
  if (b.width) b.inner_w = std::max(0.0f, *b.width - b.pb_w);
  if (b.height) b.inner_h = std::max(0.0f, *b.height - b.pb_h);
  b.avail_inner_w = b.inner_w ? AvailableSpace::definite(*b.inner_w) : shrink_space(avail_w, b.pb_w);
  b.avail_inner_h = b.inner_h ? AvailableSpace::definite(*b.inner_h) : shrink_space(avail_h, b.pb_h);
  return b;
}

}  // namespace

struct LayoutTree::FlexItem {
  NodeId id = 0;
  Align align = Align::Stretch;
  float margin_main_start = 0, margin_main_end = 0, margin_cross_start = 0, margin_cross_end = 0;
  std::optional<float> style_cross;
  std::optional<float> min_main, max_main, min_cross, max_cross;
  float basis = 0;
  float hypothetical = 0;
  float target = 0;
  float cross = 0;
  float main_pos = 0;
  float cross_pos = 0;
  bool frozen = false;

  float margins_main() const { return margin_main_start + margin_main_end; }
  float margins_cross() const { return margin_cross_start + margin_cross_end; }
};

NodeId LayoutTree::add_node(const LayoutStyle& style, std::span<const NodeId> children) {
  Node node;
  node.style = style;
  node.children.assign(children.begin(), children.end());
  nodes_.push_back(std::move(node));
  return static_cast<NodeId>(nodes_.size() - 1);
}

NodeId LayoutTree::add_measured(const LayoutStyle& style, MeasureFn measure) {
  Node node;
  node.style = style;
  node.measure = std::move(measure);
  nodes_.push_back(std::move(node));
  return static_cast<NodeId>(nodes_.size() - 1);
}

void LayoutTree::compute(NodeId root, Size available) {
  for (Node& n : nodes_) {
    n.cache.clear();
    n.result = {};
  }
  const LayoutStyle& s = nodes_[root].style;
  OptSize parent{available.width, available.height};
  OptSize known{resolve(s.width, available.width).value_or(available.width),
                resolve(s.height, available.height).value_or(available.height)};
  known.width = clamp_size(*known.width, resolve(s.min_width, available.width), resolve(s.max_width, available.width));
  known.height =
      clamp_size(*known.height, resolve(s.min_height, available.height), resolve(s.max_height, available.height));
  compute_node(root, known, parent, AvailableSpace::definite(available.width),
               AvailableSpace::definite(available.height), true);
  nodes_[root].result.location = {};
}

Size LayoutTree::compute_node(NodeId node, OptSize known, OptSize parent, AvailableSpace avail_w,
                              AvailableSpace avail_h, bool perform) {
  if (!perform) {
    for (const CacheEntry& e : nodes_[node].cache) {
      if (e.known == known && e.parent == parent && e.avail_w == avail_w && e.avail_h == avail_h) return e.result;
    }
  }
  Size size = compute_uncached(node, known, parent, avail_w, avail_h, perform);
  auto& cache = nodes_[node].cache;
  if (cache.size() >= 8) cache.erase(cache.begin());
  cache.push_back({known, parent, avail_w, avail_h, size});
  return size;
}

Size LayoutTree::compute_uncached(NodeId node, OptSize known, OptSize parent, AvailableSpace avail_w,
                                  AvailableSpace avail_h, bool perform) {
  Node& n = nodes_[node];
  const LayoutStyle& s = n.style;
  if (s.display == Display::None) {
    if (perform) n.result = {};
    return {};
  }
  if (n.measure == nullptr && !n.children.empty()) return compute_container(n, known, parent, avail_w, avail_h, perform);

  const ResolvedBox b = resolve_box(s, known.width, known.height, parent.width, parent.height, avail_w, avail_h);

  Size content{};
  if (n.measure && (!b.width || !b.height)) {
    content = n.measure(b.inner_w, b.inner_h, b.avail_inner_w, b.avail_inner_h);
  }
  Size size{b.width ? *b.width : std::max(clamp_size(content.width + b.pb_w, b.min_w, b.max_w), b.pb_w),
            b.height ? *b.height : std::max(clamp_size(content.height + b.pb_h, b.min_h, b.max_h), b.pb_h)};
  if (perform) {
    n.result.size = size;
    n.result.content_size = size;
  }
  return size;
}

Size LayoutTree::compute_container(Node& n, OptSize known, OptSize parent, AvailableSpace avail_w,
                                   AvailableSpace avail_h, bool perform) {
  // Copy what is needed: compute_node on children may not move the vector (nodes are only
  // added before compute), but keep the style by value for clarity.
  const LayoutStyle s = n.style;
  const std::vector<NodeId> children = n.children;
  const bool block = s.display == Display::Block;
  const bool row = !block && s.direction == FlexDirection::Row;
  const float main_gap = block ? 0.0f : (row ? s.gap_x : s.gap_y);

  const ResolvedBox box = resolve_box(s, known.width, known.height, parent.width, parent.height, avail_w, avail_h);

  std::optional<float> inner_main = row ? box.inner_w : box.inner_h;
  std::optional<float> inner_cross = row ? box.inner_h : box.inner_w;
  const AvailableSpace avail_main = row ? box.avail_inner_w : box.avail_inner_h;
  const AvailableSpace avail_cross = row ? box.avail_inner_h : box.avail_inner_w;
  const OptSize child_parent{box.inner_w, box.inner_h};

  // Sizes a child along both axes; `main` and `cross` are the known sizes, if any.
  auto measure_child = [&](NodeId id, std::optional<float> main, std::optional<float> cross, AvailableSpace am,
                           AvailableSpace ac) {
    OptSize k = row ? OptSize{main, cross} : OptSize{cross, main};
    Size sz = row ? compute_node(id, k, child_parent, am, ac, false) : compute_node(id, k, child_parent, ac, am, false);
    return std::pair<float, float>{row ? sz.width : sz.height, row ? sz.height : sz.width};
  };

  std::vector<FlexItem> items;
  std::vector<NodeId> absolutes;
  items.reserve(children.size());
  for (NodeId id : children) {
    const LayoutStyle& cs = nodes_[id].style;
    if (cs.display == Display::None) {
      nodes_[id].result = {};
      continue;
    }
    if (cs.position == Position::Absolute) {
      absolutes.push_back(id);
      continue;
    }
    FlexItem it;
    it.id = id;
    Edges<float> m = resolve_edges(cs.margin, box.inner_w);
    it.margin_main_start = row ? m.left : m.top;
    it.margin_main_end = row ? m.right : m.bottom;
    it.margin_cross_start = row ? m.top : m.left;
    it.margin_cross_end = row ? m.bottom : m.right;
    Dimension main_dim = row ? cs.width : cs.height;
    Dimension cross_dim = row ? cs.height : cs.width;
    it.min_main = resolve(row ? cs.min_width : cs.min_height, inner_main);
    it.max_main = resolve(row ? cs.max_width : cs.max_height, inner_main);
    it.min_cross = resolve(row ? cs.min_height : cs.min_width, inner_cross);
    it.max_cross = resolve(row ? cs.max_height : cs.max_width, inner_cross);
    if (block) {
      it.align = cross_dim.is_auto() ? Align::Stretch : Align::Start;
    } else {
      Align a = cs.align_self != Align::Auto ? cs.align_self : s.align_items;
      it.align = a == Align::Auto ? Align::Stretch : a;
    }
    if (auto c = resolve(cross_dim, inner_cross)) it.style_cross = clamp_size(*c, it.min_cross, it.max_cross);

    std::optional<float> cross_known = it.style_cross;
    if (!cross_known && it.align == Align::Stretch && inner_cross) {
      cross_known = clamp_size(std::max(0.0f, *inner_cross - it.margins_cross()), it.min_cross, it.max_cross);
    }
    AvailableSpace child_avail_cross = shrink_space(avail_cross, it.margins_cross());
    const auto style_main = resolve(main_dim, inner_main);

    // Flex base size.
    std::optional<float> basis;
    if (!block) basis = resolve(cs.basis, inner_main);
    if (!basis) basis = style_main;
    if (!basis) {
      AvailableSpace am = avail_main.kind == AvailableSpace::Kind::MinContent ? AvailableSpace::min_content()
                                                                               : AvailableSpace::max_content();
      basis = measure_child(id, std::nullopt, cross_known, am, child_avail_cross).first;
    }
    it.basis = *basis;

    // The automatic minimum size keeps an item from shrinking below its content unless it
    // clips its overflow.
    Overflow main_overflow = row ? cs.overflow_x : cs.overflow_y;
    Dimension min_dim = row ? cs.min_width : cs.min_height;
    if (!block && min_dim.is_auto() && main_overflow == Overflow::Visible) {
      float content_min =
          measure_child(id, std::nullopt, cross_known, AvailableSpace::min_content(), child_avail_cross).first;
      float auto_min = style_main ? std::min(*style_main, content_min) : content_min;
      if (it.max_main) auto_min = std::min(auto_min, *it.max_main);
      it.min_main = auto_min;
    }
    it.hypothetical = std::max(0.0f, clamp_size(it.basis, it.min_main, it.max_main));
    items.push_back(it);
  }

  const float gaps = items.size() > 1 ? main_gap * static_cast<float>(items.size() - 1) : 0.0f;
  float sum_outer_hyp = gaps;
  for (const FlexItem& it : items) sum_outer_hyp += it.hypothetical + it.margins_main();

  // The container's main size.
  float main_size;
  if (inner_main) {
    main_size = *inner_main;
  } else {
    main_size = sum_outer_hyp;
    if (avail_main.kind == AvailableSpace::Kind::Definite && main_size > avail_main.value && !block) {
      main_size = avail_main.value;
    }
    float pb_main = row ? box.pb_w : box.pb_h;
    main_size = std::max(
        0.0f, clamp_size(main_size + pb_main, row ? box.min_w : box.min_h, row ? box.max_w : box.max_h) - pb_main);
  }

  // Resolve the flexible lengths.
  if (block) {
    for (FlexItem& it : items) it.target = it.hypothetical;
  } else {
    const bool growing = sum_outer_hyp < main_size;
    for (FlexItem& it : items) {
      const LayoutStyle& cs = nodes_[it.id].style;
      float factor = growing ? cs.grow : cs.shrink;
      it.frozen = factor == 0 || (growing && it.basis > it.hypothetical) || (!growing && it.basis < it.hypothetical);
      it.target = it.frozen ? it.hypothetical : it.basis;
    }
    auto used_space = [&] {
      float used = gaps;
      for (const FlexItem& it : items) used += it.margins_main() + (it.frozen ? it.target : it.basis);
      return used;
    };
    const float initial_free = main_size - used_space();
    for (size_t round = 0; round <= items.size(); ++round) {
      bool any_unfrozen = std::any_of(items.begin(), items.end(), [](const FlexItem& it) { return !it.frozen; });
      if (!any_unfrozen) break;
      float remaining = main_size - used_space();
      float sum_factors = 0;
      float sum_scaled = 0;
      for (const FlexItem& it : items) {
        if (it.frozen) continue;
        const LayoutStyle& cs = nodes_[it.id].style;
        sum_factors += growing ? cs.grow : cs.shrink;
        sum_scaled += cs.shrink * it.basis;
      }
      if (sum_factors < 1) {
        float v = initial_free * sum_factors;
        if (std::fabs(v) < std::fabs(remaining)) remaining = v;
      }
      float total_violation = 0;
      std::vector<float> clamped(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        FlexItem& it = items[i];
        if (it.frozen) continue;
        const LayoutStyle& cs = nodes_[it.id].style;
        float t = it.basis;
        if (growing) {
          if (sum_factors > 0) t = it.basis + remaining * cs.grow / sum_factors;
        } else if (sum_scaled > 0) {
          t = it.basis + remaining * (cs.shrink * it.basis) / sum_scaled;
        }
        float c = std::max(0.0f, clamp_size(t, it.min_main, it.max_main));
        clamped[i] = c;
        total_violation += c - t;
        it.target = t;
      }
      for (size_t i = 0; i < items.size(); ++i) {
        FlexItem& it = items[i];
        if (it.frozen) continue;
        float violation = clamped[i] - it.target;
        it.target = clamped[i];
        if (total_violation == 0 || (total_violation > 0 && violation > 0) || (total_violation < 0 && violation < 0)) {
          it.frozen = true;
        }
      }
    }
  }

  // Cross sizes.
  for (FlexItem& it : items) {
    if (it.style_cross) {
      it.cross = *it.style_cross;
    } else if (it.align == Align::Stretch && inner_cross) {
      it.cross = clamp_size(std::max(0.0f, *inner_cross - it.margins_cross()), it.min_cross, it.max_cross);
    } else {
      it.cross = measure_child(it.id, it.target, std::nullopt, AvailableSpace::definite(it.target),
                               shrink_space(avail_cross, it.margins_cross()))
                     .second;
    }
  }
  float line_cross;
  if (inner_cross) {
    line_cross = *inner_cross;
  } else {
    line_cross = 0;
    for (const FlexItem& it : items) line_cross = std::max(line_cross, it.cross + it.margins_cross());
    float pb_cross = row ? box.pb_h : box.pb_w;
    line_cross = std::max(
        0.0f, clamp_size(line_cross + pb_cross, row ? box.min_h : box.min_w, row ? box.max_h : box.max_w) - pb_cross);
    for (FlexItem& it : items) {
      if (!it.style_cross && it.align == Align::Stretch) {
        it.cross = clamp_size(std::max(0.0f, line_cross - it.margins_cross()), it.min_cross, it.max_cross);
      }
    }
  }

  const Size size{box.width ? *box.width : (row ? main_size : line_cross) + box.pb_w,
                  box.height ? *box.height : (row ? line_cross : main_size) + box.pb_h};
  if (!perform) return size;

  // Main-axis distribution.
  float used = gaps;
  for (const FlexItem& it : items) used += it.target + it.margins_main();
  const float free = main_size - used;
  const float n_items = static_cast<float>(items.size());
  float leading = 0;
  float between = main_gap;
  switch (block ? Justify::Start : s.justify) {
    case Justify::Start:
      break;
    case Justify::End:
      leading = free;
      break;
    case Justify::Center:
      leading = free / 2;
      break;
    case Justify::SpaceBetween:
      if (free > 0 && items.size() > 1) between += free / (n_items - 1);
      break;
    case Justify::SpaceAround:
      if (free > 0 && !items.empty()) {
        leading = free / n_items / 2;
        between += free / n_items;
      } else {
        leading = free / 2;
      }
      break;
    case Justify::SpaceEvenly:
      if (free > 0) {
        leading = free / (n_items + 1);
        between += free / (n_items + 1);
      } else {
        leading = free / 2;
      }
      break;
  }
  float pos = leading;
  for (FlexItem& it : items) {
    it.main_pos = pos + it.margin_main_start;
    pos += it.margins_main() + it.target + between;
    switch (it.align) {
      case Align::End:
        it.cross_pos = line_cross - it.cross - it.margin_cross_end;
        break;
      case Align::Center:
        it.cross_pos = it.margin_cross_start + (line_cross - it.cross - it.margins_cross()) / 2;
        break;
      default:
        it.cross_pos = it.margin_cross_start;
        break;
    }
  }

  const Point content_origin{s.border.left + box.padding.left, s.border.top + box.padding.top};
  const OptSize final_inner{std::max(0.0f, size.width - box.pb_w), std::max(0.0f, size.height - box.pb_h)};
  float extent_r = 0;
  float extent_b = 0;
  for (const FlexItem& it : items) {
    OptSize k = row ? OptSize{it.target, it.cross} : OptSize{it.cross, it.target};
    Size child = compute_node(it.id, k, final_inner, AvailableSpace::definite(*k.width),
                              AvailableSpace::definite(*k.height), true);
    Point loc = row ? Point{it.main_pos, it.cross_pos} : Point{it.cross_pos, it.main_pos};
    nodes_[it.id].result.location = content_origin + loc;
    nodes_[it.id].result.size = child;
    float mr = row ? it.margin_main_end : it.margin_cross_end;
    float mb = row ? it.margin_cross_end : it.margin_main_end;
    extent_r = std::max(extent_r, content_origin.x + loc.x + child.width + mr);
    extent_b = std::max(extent_b, content_origin.y + loc.y + child.height + mb);
  }
  const Size padding_box{size.width - s.border.left - s.border.right, size.height - s.border.top - s.border.bottom};
  for (NodeId id : absolutes) {
    place_absolute(id, padding_box, s.border, content_origin);
    const NodeLayout& r = nodes_[id].result;
    extent_r = std::max(extent_r, r.location.x + r.size.width);
    extent_b = std::max(extent_b, r.location.y + r.size.height);
  }
  n.result.size = size;
  n.result.content_size = {std::max(size.width, extent_r + box.padding.right + s.border.right),
                           std::max(size.height, extent_b + box.padding.bottom + s.border.bottom)};
  return size;
}

void LayoutTree::place_absolute(NodeId child, Size padding_box, Edges<float> border, Point content_origin) {
  const LayoutStyle& cs = nodes_[child].style;
  const std::optional<float> pbw = padding_box.width;
  const std::optional<float> pbh = padding_box.height;
  auto left = resolve(cs.inset.left, pbw);
  auto right = resolve(cs.inset.right, pbw);
  auto top = resolve(cs.inset.top, pbh);
  auto bottom = resolve(cs.inset.bottom, pbh);
  const Edges<float> m = resolve_edges(cs.margin, pbw);
  auto min_w = resolve(cs.min_width, pbw);
  auto max_w = resolve(cs.max_width, pbw);
  auto min_h = resolve(cs.min_height, pbh);
  auto max_h = resolve(cs.max_height, pbh);

  std::optional<float> w = resolve(cs.width, pbw);
  if (!w && left && right) w = std::max(0.0f, padding_box.width - *left - *right - m.left - m.right);
  if (w) w = clamp_size(*w, min_w, max_w);
  std::optional<float> h = resolve(cs.height, pbh);
  if (!h && top && bottom) h = std::max(0.0f, padding_box.height - *top - *bottom - m.top - m.bottom);
  if (h) h = clamp_size(*h, min_h, max_h);

  const OptSize parent{padding_box.width, padding_box.height};
  if (!w || !h) {
    float room_w = padding_box.width - left.value_or(0) - right.value_or(0) - m.left - m.right;
    float room_h = padding_box.height - top.value_or(0) - bottom.value_or(0) - m.top - m.bottom;
    Size content = compute_node(child, OptSize{w, h}, parent, AvailableSpace::definite(std::max(0.0f, room_w)),
                                AvailableSpace::definite(std::max(0.0f, room_h)), false);
    if (!w) w = content.width;
    if (!h) h = content.height;
  }
  Size size = compute_node(child, OptSize{w, h}, parent, AvailableSpace::definite(*w), AvailableSpace::definite(*h),
                           true);
  float x;
  if (left) {
    x = border.left + *left + m.left;
  } else if (right) {
    x = border.left + padding_box.width - *right - size.width - m.right;
  } else {
    x = content_origin.x + m.left;
  }
  float y;
  if (top) {
    y = border.top + *top + m.top;
  } else if (bottom) {
    y = border.top + padding_box.height - *bottom - size.height - m.bottom;
  } else {
    y = content_origin.y + m.top;
  }
  nodes_[child].result.location = {x, y};
  nodes_[child].result.size = size;
}

}  // namespace ui::layout
