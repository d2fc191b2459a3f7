// The layout engine: a subset of CSS flexbox over a tree of nodes, in logical pixels.
//
// Pure computation (no Qt, no window): the UI layer builds one tree per frame, computes it
// against the window's size and reads each node's box back. Sizes are border-box sizes
// (padding and border lie inside width and height), as in the views' styles.
//
// Supported: display flex (row, column, no wrapping), block (children stacked vertically)
// and none; gap; padding, border and margin; grow, shrink and basis; align-items,
// align-self, justify-content; width, height, min and max sizes in points or percent;
// absolute position with insets; the automatic minimum size of flex items; leaves measured
// by a callback (text). Not supported: wrapping, auto margins, baseline alignment, margin
// collapsing. On this subset it lays boxes out as a browser does; layout_browser_test
// compares the two on random trees.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ui/geometry.h"

namespace ui::layout {

// A length already resolved from rem to points.
struct Dimension {
  enum class Kind : uint8_t { Auto, Points, Percent };
  Kind kind = Kind::Auto;
  float value = 0;  // points, or a fraction 0..1 for Percent

  static Dimension automatic() { return {}; }
  static Dimension points(float v) { return {Kind::Points, v}; }
  static Dimension percent(float fraction) { return {Kind::Percent, fraction}; }
  bool is_auto() const { return kind == Kind::Auto; }
  bool operator==(const Dimension&) const = default;
};

enum class Display : uint8_t { Block, Flex, None };
enum class Position : uint8_t { Relative, Absolute };
enum class FlexDirection : uint8_t { Row, Column };
enum class Align : uint8_t { Auto, Start, End, Center, Stretch };
enum class Justify : uint8_t { Start, End, Center, SpaceBetween, SpaceAround, SpaceEvenly };
enum class Overflow : uint8_t { Visible, Hidden, Scroll };

struct LayoutStyle {
  Display display = Display::Block;
  Position position = Position::Relative;
  FlexDirection direction = FlexDirection::Row;
  Align align_items = Align::Auto;  // Auto means stretch
  Align align_self = Align::Auto;   // Auto means the parent's align_items
  Justify justify = Justify::Start;
  float grow = 0;
  float shrink = 1;
  Dimension basis;
  Dimension width, height;
  Dimension min_width, min_height;
  Dimension max_width, max_height;
  Edges<Dimension> inset;  // auto where not set
  Edges<Dimension> margin{Dimension::points(0), Dimension::points(0), Dimension::points(0), Dimension::points(0)};
  Edges<Dimension> padding{Dimension::points(0), Dimension::points(0), Dimension::points(0), Dimension::points(0)};
  Edges<float> border;
  float gap_x = 0;  // between columns (the row direction's main axis)
  float gap_y = 0;  // between rows
  Overflow overflow_x = Overflow::Visible;
  Overflow overflow_y = Overflow::Visible;
};

// The space a measured leaf may take along one axis.
struct AvailableSpace {
  enum class Kind : uint8_t { Definite, MinContent, MaxContent };
  Kind kind = Kind::MaxContent;
  float value = 0;

  static AvailableSpace definite(float v) { return {Kind::Definite, v}; }
  static AvailableSpace min_content() { return {Kind::MinContent, 0}; }
  static AvailableSpace max_content() { return {Kind::MaxContent, 0}; }
  bool operator==(const AvailableSpace&) const = default;
};

// Measures a leaf's content box: the known sizes are fixed by the layout, the available
// space bounds the others (text wraps at a definite width).
using MeasureFn = std::function<Size(std::optional<float> known_width, std::optional<float> known_height,
                                     AvailableSpace width, AvailableSpace height)>;

using NodeId = uint32_t;

// A node's computed box: location of its border box relative to its parent's border box,
// its size, and the extent of its content (children's margin boxes and the padding) for
// scrolling.
struct NodeLayout {
  Point location;
  Size size;
  Size content_size;
};

class LayoutTree {
 public:
  NodeId add_node(const LayoutStyle& style, std::span<const NodeId> children);
  NodeId add_measured(const LayoutStyle& style, MeasureFn measure);

  // Lays out the tree under `root` in a viewport of `available` points. The root's
  // percentages resolve against `available`.
  void compute(NodeId root, Size available);

  const NodeLayout& layout(NodeId node) const { return nodes_[node].result; }
  const LayoutStyle& style(NodeId node) const { return nodes_[node].style; }
  size_t size() const { return nodes_.size(); }
  void clear() { nodes_.clear(); }

 private:
  // What a parent decides for a child before laying it out.
  struct Sizing {
    float width = 0;                 // border box, chosen by the parent
    std::optional<float> height;     // border box, when the parent fixes it
    bool height_definite = false;    // whether percentage heights inside resolve against it
    float cb_width = 0;              // the containing block's width: percent padding and margins
    std::optional<float> cb_height;  // the containing block's height where definite
    bool auto_height = false;        // as if the node's own height were auto: its content height
    bool operator==(const Sizing&) const = default;
  };
  struct Laid {
    Size size;                 // border box, clamped by the node's own min and max sizes
    float content_height = 0;  // the border-box height its content asks for, unclamped
  };
  struct CacheEntry {
    Sizing sizing;
    Laid laid;
  };
  struct Intrinsic {
    float min_content = 0;  // content-box widths
    float max_content = 0;
  };
  struct Node {
    LayoutStyle style;
    std::vector<NodeId> children;
    MeasureFn measure;
    NodeLayout result;
    std::vector<CacheEntry> cache;
    std::optional<Intrinsic> intrinsic;
  };
  struct FlexItem;

  // Lays `node` out at the width its parent chose and answers its border-box size; with
  // `perform` it also places its children.
  Laid layout_node(NodeId node, const Sizing& sizing, bool perform);
  Laid layout_uncached(NodeId node, const Sizing& sizing, bool perform);
  Laid layout_flex(NodeId node, const Sizing& sizing, bool perform);
  // The steps of a flex layout, in order: an in-flow child's sizes and flex base size in the
  // container `s`; the items' main sizes; a row's item heights (the tallest outer one); the
  // items' places in the line; and the items laid out there (the far corner they reach).
  FlexItem flex_item(NodeId id, const LayoutStyle& s, float inner_w, std::optional<float> pct_h);
  void resolve_flexible_lengths(std::vector<FlexItem>& items, float main_size, float gaps, bool row) const;
  float row_item_heights(std::vector<FlexItem>& items, float inner_w, std::optional<float> pct_h);
  static void position_flex_line(std::vector<FlexItem>& items, Justify justify, float free, float gap,
                                 float line_cross, bool row);
  Point place_flex_items(const std::vector<FlexItem>& items, Point origin, bool row, bool main_definite, float inner_w,
                         std::optional<float> pct_h);
  Laid layout_block(NodeId node, const Sizing& sizing, bool perform);
  // The min- and max-content widths of a node's content, and what a child adds to its
  // parent's (margin box, with its own width, min and max).
  Intrinsic intrinsic_widths(NodeId node);
  Intrinsic contribution(NodeId node, bool row_item);
  // Shrink-to-fit: the max-content width, but no wider than `available` unless the
  // min-content width is.
  float fit_content_width(NodeId node, float available, std::optional<float> cb_width);
  // Where an absolute child without insets goes: into the parent's content box, and in a
  // flex container where its only item would.
  struct StaticArea {
    Point origin;
    Size size;
    bool flex = false;
    FlexDirection direction = FlexDirection::Row;
    Justify justify = Justify::Start;
    Align align = Align::Auto;
  };
  void place_absolute(NodeId child, Size padding_box, Edges<float> border, const StaticArea& area);
  // The children that take part in the layout; absolute ones go to `absolutes`.
  std::vector<NodeId> in_flow_children(NodeId node, std::vector<NodeId>& absolutes) const;
  // Records a container's size, places its absolute children and notes how far its content
  // reaches (`extent`: the in-flow children's far corner) for scrolling.
  void finish_container(NodeId node, Size size, const Edges<float>& pb, std::span<const NodeId> absolutes,
                        Point extent, StaticArea area);

  std::vector<Node> nodes_;
};

}  // namespace ui::layout
