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
// by a callback (text). Not supported: wrapping, auto margins, baseline alignment.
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
  struct OptSize {
    std::optional<float> width;
    std::optional<float> height;
    bool operator==(const OptSize&) const = default;
  };
  struct CacheEntry {
    OptSize known;
    OptSize parent;
    AvailableSpace avail_w, avail_h;
    Size result;
  };
  struct Node {
    LayoutStyle style;
    std::vector<NodeId> children;
    MeasureFn measure;
    NodeLayout result;
    std::vector<CacheEntry> cache;
  };
  struct FlexItem;

  // Computes the border-box size of `node`; with `perform` it also places its children.
  Size compute_node(NodeId node, OptSize known, OptSize parent, AvailableSpace avail_w, AvailableSpace avail_h,
                    bool perform);
  Size compute_uncached(NodeId node, OptSize known, OptSize parent, AvailableSpace avail_w, AvailableSpace avail_h,
                        bool perform);
  Size compute_container(Node& n, OptSize known, OptSize parent, AvailableSpace avail_w, AvailableSpace avail_h,
                         bool perform);
  void place_absolute(NodeId child, Size padding_box, Edges<float> border, Point content_origin);

  std::vector<Node> nodes_;
};

}  // namespace ui::layout
