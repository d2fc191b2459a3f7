// The layout engine against headless Chromium: random trees within the engine's declared
// subset are laid out by both and every box is compared. All trees go onto one page, so the
// browser starts once; a differing tree is then shrunk, one batch of candidate reductions
// per browser run, and printed as the HTML that shows the difference.
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/layout/layout.h"
#include "ui/testing/browser.h"

namespace ui::layout {
namespace {

using D = Dimension;

// Tree i is generated from seed kFirstSeed + i, and each tree gets a fresh generator seeded with
// its own number. A printed seed therefore reproduces that tree alone, without generating the
// others.
constexpr uint32_t kFirstSeed = 1;
constexpr int kTreeCount = 1200;
// The test passes when at least 99 percent of the trees agree, so about 12 of the 1200 trees may
// differ.
constexpr double kRequiredShare = 0.99;
// Each of x, y, width and height may differ from the browser's value by at most half a pixel.
constexpr float kTolerance = 0.5f;
// Each shrink round costs up to two browser runs: one for the single steps, one for the batches.
constexpr int kMaxShrinkRounds = 16;
// Only the first twelve differing trees are shrunk; any further ones are reported by seed alone.
constexpr int kMaxShrunkTrees = 12;

// One node of a generated tree: a container, an empty box, or a leaf with content of a
// fixed size (measured by a callback in the engine, a fixed-size child in the browser).
struct Gen {
  LayoutStyle style;
  // When set, build() makes a measured leaf and ignores the children. The generator sets it only
  // on nodes it returns without children.
  std::optional<Size> content;
  std::vector<Gen> children;
};

struct GenTree {
  uint32_t seed = 0;
  Size viewport;
  // The size of the page's wrapper div and the `available` size passed to compute(), so the root's
  // percentages resolve against the same box in both.
  Gen root;
};

// The parent's kind decides what a node may have. The root keeps a definite size, in-flow children
// of a block get no vertical margins, absolute children of a block need an inset on each axis, and
// only flex children get grow, shrink, basis and align-self.
enum class ParentKind { Root, Block, Flex };

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  GenTree tree(uint32_t seed) {
    GenTree t;
    t.seed = seed;
    t.viewport = {static_cast<float>(pick(40, 400)), static_cast<float>(pick(40, 400))};
    t.root = node(0, ParentKind::Root);
    return t;
  }

 private:
  // Both ends are inclusive: pick(40, 400) is 40 plus the generator's output modulo 361.
  int pick(int lo, int hi) { return lo + static_cast<int>(rng_() % static_cast<uint32_t>(hi - lo + 1)); }
  // True with `percent` percent probability: chance(0) is never true and chance(100) always is.
  bool chance(int percent) { return pick(0, 99) < percent; }
  template <typename T>
  T one_of(std::initializer_list<T> values) {
    // Picks uniformly by position, so a repeated value is weighted. In {0.5, 1, 1, 2, 3}, 1.0
    // comes out two times in five.
    return *(values.begin() + pick(0, static_cast<int>(values.size()) - 1));
  }

  // A percentage from a fixed list `percent_chance` percent of the time, otherwise a whole number
  // of points from 0 to `max_px`.
  D length(int max_px, int percent_chance) {
    if (chance(percent_chance)) return D::percent(one_of({0.1f, 0.25f, 0.3f, 0.5f, 0.75f, 1.0f}));
    return D::points(static_cast<float>(pick(0, max_px)));
  }
  D size(int auto_chance, int max_px) { return chance(auto_chance) ? D::automatic() : length(max_px, 20); }
  D edge(int zero_chance, int max_px) { return chance(zero_chance) ? D::points(0) : length(max_px, 10); }
  Align align() { return one_of({Align::Auto, Align::Start, Align::End, Align::Center, Align::Stretch}); }

  // Builds a node and its subtree recursively; depth 0 is the root, whose parent kind is Root.
  Gen node(int depth, ParentKind parent) {
    Gen g;
    LayoutStyle& s = g.style;
    const bool root = parent == ParentKind::Root;
    // The root is never hidden or absolute, so both layouts start from one visible in-flow box.
    if (!root && chance(4)) s.display = Display::None;
    if (!root && chance(12)) {
      s.position = Position::Absolute;
      // The static position of an absolute child of a block container lies outside the
      // subset, so those always have an inset on each axis.
      const bool need = parent == ParentKind::Block;
      // With `must` the inset is always a length, otherwise only 40 percent of the time. Right and
      // bottom are forced only when left or top came out auto, so an absolute child of a block
      // always has at least one inset per axis.
      auto inset = [&](bool must) { return must || chance(40) ? length(60, 20) : D::automatic(); };
      s.inset.left = inset(false);
      s.inset.right = inset(need && s.inset.left.is_auto());
      s.inset.top = inset(false);
      s.inset.bottom = inset(need && s.inset.top.is_auto());
    }
    if (root) {
      // The root always has a definite width and height (20 to 400 points, or half or all of the
      // viewport), matching reset_field, which never resets them.
      s.width = chance(30) ? D::percent(one_of({0.5f, 1.0f})) : D::points(static_cast<float>(pick(20, 400)));
      s.height = chance(30) ? D::percent(one_of({0.5f, 1.0f})) : D::points(static_cast<float>(pick(20, 400)));
    } else {
      s.width = size(55, 200);
      s.height = size(55, 200);
    }
    // An explicit 0 is distinct from the auto default, which for flex items means the automatic
    // minimum size.
    if (chance(20)) s.min_width = chance(30) ? D::points(0) : length(120, 15);
    if (chance(20)) s.min_height = chance(30) ? D::points(0) : length(120, 15);
    if (chance(15)) s.max_width = length(200, 15);
    if (chance(15)) s.max_height = length(200, 15);
    if (parent == ParentKind::Flex) {
      // Grow and shrink weights, with repeats weighting the common values; a shrink of 0 makes the
      // item keep its base size.
      if (chance(45)) s.grow = one_of({0.5f, 1.0f, 1.0f, 2.0f, 3.0f});
      if (chance(35)) s.shrink = one_of({0.0f, 0.0f, 0.5f, 2.0f, 3.0f});
      if (chance(35)) s.basis = chance(25) ? D::points(0) : length(150, 25);
      // Absolute children align by their own rules, which the engine leaves out.
      if (s.position == Position::Relative && chance(30)) s.align_self = align();
    }
    // Each padding edge is 0 with 65 percent probability, otherwise up to 20 points or, rarely, a
    // percentage.
    s.padding = {edge(65, 20), edge(65, 20), edge(65, 20), edge(65, 20)};
    if (chance(30)) {
      s.border = {static_cast<float>(pick(0, 5)), static_cast<float>(pick(0, 5)), static_cast<float>(pick(0, 5)),
                  static_cast<float>(pick(0, 5))};
    }
    if (!root) {
      // The root keeps the zero default margin.
      s.margin = {edge(70, 15), edge(70, 15), edge(70, 15), edge(70, 15)};
      // Margins collapse in block containers, which the engine leaves out.
      if (parent == ParentKind::Block && s.position == Position::Relative) {
        s.margin.top = D::points(0);
        s.margin.bottom = D::points(0);
      }
    }
    // Both axes are set together because css() writes a single overflow property taken from
    // overflow_x.
    if (chance(10)) s.overflow_x = s.overflow_y = Overflow::Hidden;

    // Depth 4 is always a leaf and the root never is (chance(0) is false). Depths 1, 2 and 3
    // become leaves with 40, 50 and 60 percent probability.
    const bool leaf = depth >= 4 || chance(depth == 0 ? 0 : 30 + depth * 10);
    if (leaf) {
      // 40 percent of leaves get content of 0 to 150 by 0 to 100 points; the rest stay empty
      // boxes.
      if (chance(40)) {
        g.content = Size{static_cast<float>(pick(0, 150)), static_cast<float>(pick(0, 100))};
        s.display = s.display == Display::None ? Display::None : Display::Block;
      }
      return g;
    }
    // A hidden container stays hidden; otherwise it is a block 22 percent of the time and flex the
    // rest.
    if (s.display != Display::None) s.display = chance(22) ? Display::Block : Display::Flex;
    s.direction = chance(50) ? FlexDirection::Row : FlexDirection::Column;
    s.align_items = align();
    s.justify = one_of({Justify::Start, Justify::End, Justify::Center, Justify::SpaceBetween, Justify::SpaceAround,
                        Justify::SpaceEvenly});
    if (chance(35)) s.gap_x = static_cast<float>(pick(0, 12));
    if (chance(35)) s.gap_y = static_cast<float>(pick(0, 12));
    // One to five children. A hidden container counts as Flex for them, the same rule as
    // kind_of().
    const int count = pick(1, 5);
    const ParentKind kind = s.display == Display::Block ? ParentKind::Block : ParentKind::Flex;
    for (int i = 0; i < count; ++i) g.children.push_back(node(depth + 1, kind));
    return g;
  }

  std::mt19937 rng_;
};

// --- The page -----------------------------------------------------------------------------

std::string css_length(D d) {
  // Percentages are stored as fractions, so 0.25 is written as "25%".
  if (d.kind == D::Kind::Percent) return fmt::format("{}%", d.value * 100);
  return fmt::format("{}px", d.value);
}

// Auto gives nullptr so css() omits the property and the browser keeps its initial value. For
// align-self that defers to the parent, and for align-items in a flex container it stretches, as
// the engine's Auto does.
const char* css_align(Align a) {
  switch (a) {
    case Align::Start:
      return "flex-start";
    case Align::End:
      return "flex-end";
    case Align::Center:
      return "center";
    case Align::Stretch:
      return "stretch";
    case Align::Auto:
      break;
  }
  return nullptr;
}

const char* css_justify(Justify j) {
  switch (j) {
    case Justify::Start:
      return "flex-start";
    case Justify::End:
      return "flex-end";
    case Justify::Center:
      return "center";
    case Justify::SpaceBetween:
      return "space-between";
    case Justify::SpaceAround:
      return "space-around";
    case Justify::SpaceEvenly:
      return "space-evenly";
  }
  // Reached only for a value outside the enumerators.
  return "flex-start";
}

// Builds the inline style, writing only properties that differ from the engine's defaults, except
// position, which is always written.
std::string css(const Gen& g) {
  const LayoutStyle& s = g.style;
  const LayoutStyle def;
  std::string out;
  auto add = [&](std::string_view name, const std::string& value) { out += fmt::format("{}:{};", name, value); };
  auto add_edges = [&](std::string_view name, const Edges<D>& e) {
    // Compared with the padding default, which is also the margin default (four zero points), so
    // an all-zero margin or padding is omitted.
    if (e == def.padding) return;
    // CSS shorthand order: top, right, bottom, left.
    add(name, fmt::format("{} {} {} {}", css_length(e.top), css_length(e.right), css_length(e.bottom),
                          css_length(e.left)));
  };
  auto add_size = [&](std::string_view name, D d) {
    if (!d.is_auto()) add(name, css_length(d));
  };
  switch (s.display) {
    case Display::None:
      add("display", "none");
      break;
    case Display::Flex:
      add("display", "flex");
      if (s.direction == FlexDirection::Column) add("flex-direction", "column");
      break;
    case Display::Block:
      break;
  }
  // Every node is positioned, even when relative, so an absolute child's containing block is
  // always its parent, as in the engine.
  add("position", s.position == Position::Absolute ? "absolute" : "relative");
  add_size("width", s.width);
  add_size("height", s.height);
  add_size("min-width", s.min_width);
  add_size("min-height", s.min_height);
  add_size("max-width", s.max_width);
  add_size("max-height", s.max_height);
  add_size("left", s.inset.left);
  add_size("right", s.inset.right);
  add_size("top", s.inset.top);
  add_size("bottom", s.inset.bottom);
  // The defaults 0 and 1 are also CSS's initial values, so omitting them changes nothing.
  if (s.grow != def.grow) add("flex-grow", fmt::format("{}", s.grow));
  if (s.shrink != def.shrink) add("flex-shrink", fmt::format("{}", s.shrink));
  add_size("flex-basis", s.basis);
  if (const char* a = css_align(s.align_items)) add("align-items", a);
  if (const char* a = css_align(s.align_self)) add("align-self", a);
  if (s.justify != def.justify) add("justify-content", css_justify(s.justify));
  // gap_x separates columns and gap_y rows, following the engine's convention.
  if (s.gap_x != 0) add("column-gap", fmt::format("{}px", s.gap_x));
  if (s.gap_y != 0) add("row-gap", fmt::format("{}px", s.gap_y));
  add_edges("margin", s.margin);
  add_edges("padding", s.padding);
  if (s.border != def.border) {
    // A border width has no effect in the browser while the border style is none, so the style is
    // set with it.
    add("border-style", "solid");
    add("border-width", fmt::format("{}px {}px {}px {}px", s.border.top, s.border.right, s.border.bottom,
                                    s.border.left));
  }
  // Reads overflow_x alone; the generator and reset_field always set both axes together.
  if (s.overflow_x != Overflow::Visible) add("overflow", "hidden");
  return out;
}

void append_html(const Gen& g, std::string& out) {
  out += fmt::format("<div class=n style=\"{}\">", css(g));
  // The content div has no "n" class, so the page script skips it and the reported nodes match
  // build()'s nodes one to one.
  if (g.content) out += fmt::format("<div style=\"width:{}px;height:{}px\"></div>", g.content->width, g.content->height);
  for (const Gen& c : g.children) append_html(c, out);
  out += "</div>";
}

std::string tree_html(const GenTree& t) {
  // The wrapper is the viewport: relatively positioned by the page's CSS, sized as in compute(),
  // and the root's reported parent.
  std::string out = fmt::format("<div class=t style=\"width:{}px;height:{}px\">", t.viewport.width, t.viewport.height);
  append_html(t.root, out);
  return out + "</div>";
}

// Each tree's boxes in document order: the border box relative to the parent's border box.
constexpr std::string_view kPageScript = R"(
const trees = [];
for (const t of document.querySelectorAll('.t')) {
  const boxes = [];
  for (const n of t.querySelectorAll('.n')) {
    const b = n.getBoundingClientRect(), p = n.parentElement.getBoundingClientRect();
    boxes.push(b.x - p.x, b.y - p.y, b.width, b.height);
  }
  trees.push(boxes);
}
tovraReport(trees);
)";

std::string page(const std::vector<const GenTree*>& trees) {
  // Border-box sizing everywhere matches the engine's sizes. The 8px gap between trees only
  // separates them on the page, since every box is measured relative to its parent.
  std::string html =
      "<!doctype html><html><head><style>*{box-sizing:border-box}body{margin:0}"
      ".t{position:relative;margin-bottom:8px}</style></head><body>";
  for (const GenTree* t : trees) html += tree_html(*t);
  html += "<script>";
  // The shared report script comes first in the same script element, ahead of the page script.
  html += ui::testing::kBrowserReportScript;
  html += kPageScript;
  html += "</script></body></html>";
  return html;
}

// --- The engine ---------------------------------------------------------------------------

struct EngineBoxes {
  // Pre-order, the same order in which querySelectorAll('.n') walks the page.
  std::vector<Bounds> boxes;  // document order
  std::vector<bool> compared;  // false inside display: none
};

// The slot is reserved before the children are built. A node's id is known only after its
// children's ids (add_node takes them), yet `ids` must stay in pre-order.
NodeId build(LayoutTree& tree, const Gen& g, bool shown, std::vector<NodeId>& ids, std::vector<bool>& compared) {
  const size_t slot = ids.size();
  ids.push_back(0);
  // A hidden node and everything under it are left out of the comparison; the browser reports
  // empty boxes there.
  shown = shown && g.style.display != Display::None;
  compared.push_back(shown);
  NodeId id;
  if (g.content) {
    const Size content = *g.content;
    // The callback ignores the known sizes and available space and always returns the content
    // size, just as the browser's fixed-size child div does.
    id = tree.add_measured(g.style, [content](std::optional<float>, std::optional<float>, AvailableSpace,
                                              AvailableSpace) { return content; });
  } else {
    std::vector<NodeId> kids;
    for (const Gen& c : g.children) kids.push_back(build(tree, c, shown, ids, compared));
    id = tree.add_node(g.style, kids);
  }
  ids[slot] = id;
  return id;
}

EngineBoxes run_engine(const GenTree& t) {
  LayoutTree tree;
  std::vector<NodeId> ids;
  EngineBoxes out;
  NodeId root = build(tree, t.root, true, ids, out.compared);
  tree.compute(root, t.viewport);
  // Locations are relative to the parent's border box, as the page script measures them.
  for (NodeId id : ids) out.boxes.push_back({tree.layout(id).location, tree.layout(id).size});
  return out;
}

struct Verdict {
  bool agrees = true;
  std::string detail;
};

Verdict compare(const GenTree& t, const nlohmann::json& browser) {
  const EngineBoxes engine = run_engine(t);
  Verdict v;
  // A different count means the page and the engine saw different trees, so no per-node comparison
  // is attempted.
  if (browser.size() != engine.boxes.size() * 4) {
    v.agrees = false;
    v.detail = fmt::format("  the browser reported {} values for {} nodes\n", browser.size(), engine.boxes.size());
    return v;
  }
  for (size_t i = 0; i < engine.boxes.size(); ++i) {
    if (!engine.compared[i]) continue;
    const Bounds& e = engine.boxes[i];
    const float b[4] = {browser[i * 4].get<float>(), browser[i * 4 + 1].get<float>(), browser[i * 4 + 2].get<float>(),
                        browser[i * 4 + 3].get<float>()};
    const float ours[4] = {e.origin.x, e.origin.y, e.size.width, e.size.height};
    bool same = true;
    // Every coordinate must lie within kTolerance; a single one outside marks the node as
    // differing.
    for (int k = 0; k < 4; ++k) same = same && std::fabs(b[k] - ours[k]) <= kTolerance;
    if (!same) {
      v.agrees = false;
      v.detail += fmt::format("  node {}: browser ({}, {}) {}x{}, engine ({}, {}) {}x{}\n", i, b[0], b[1], b[2], b[3],
                              ours[0], ours[1], ours[2], ours[3]);
    }
  }
  return v;
}

// --- Shrinking a differing tree ------------------------------------------------------------

// One step that makes a tree smaller: remove the node at `path`, or put one of its
// properties back to the default.
struct Step {
  // Child indices from the root; an empty path is the root itself.
  std::vector<size_t> path;
  int field = kRemove;
  static constexpr int kRemove = -1;
};

// The number of reset cases below, 0 to 27.
constexpr int kFieldCount = 28;

// Puts field `f` of `g` back to its default; false when it already is, or when the default
// would leave the subset (the root keeps its size, as the engine gives an auto-sized root
// the whole viewport; an absolute child of a block keeps an inset on each axis).
bool reset_field(Gen& g, int f, ParentKind parent) {
  const LayoutStyle def;
  LayoutStyle& s = g.style;
  // An absolute child of a block must keep at least one inset per axis, so each inset may be reset
  // only while its opposite is set.
  const bool anchored = parent == ParentKind::Block && s.position == Position::Absolute;
  // Answers false when the field is already default, so steps_of lists only steps that change the
  // tree.
  auto reset = [](auto& field, const auto& value) {
    if (field == value) return false;
    field = value;
    return true;
  };
  switch (f) {
    case 0:
      // The leaf becomes an empty box, since content only appears on nodes without children.
      if (!g.content) return false;
      g.content.reset();
      return true;
    case 1:
      return parent != ParentKind::Root && reset(s.width, def.width);
    case 2:
      return parent != ParentKind::Root && reset(s.height, def.height);
    case 3:
      return reset(s.min_width, def.min_width);
    case 4:
      return reset(s.min_height, def.min_height);
    case 5:
      return reset(s.max_width, def.max_width);
    case 6:
      return reset(s.max_height, def.max_height);
    case 7:
      return (!anchored || !s.inset.right.is_auto()) && reset(s.inset.left, def.inset.left);
    case 8:
      return (!anchored || !s.inset.left.is_auto()) && reset(s.inset.right, def.inset.right);
    case 9:
      return (!anchored || !s.inset.bottom.is_auto()) && reset(s.inset.top, def.inset.top);
    case 10:
      return (!anchored || !s.inset.top.is_auto()) && reset(s.inset.bottom, def.inset.bottom);
    case 11:
      return reset(s.grow, def.grow);
    case 12:
      return reset(s.shrink, def.shrink);
    case 13:
      return reset(s.basis, def.basis);
    case 14:
      return reset(s.align_items, def.align_items);
    case 15:
      return reset(s.align_self, def.align_self);
    case 16:
      return reset(s.justify, def.justify);
    case 17:
      return reset(s.gap_x, def.gap_x);
    case 18:
      return reset(s.gap_y, def.gap_y);
    case 19:
      return reset(s.margin.top, def.margin.top);
    case 20:
      return reset(s.margin.right, def.margin.right);
    case 21:
      return reset(s.margin.bottom, def.margin.bottom);
    case 22:
      return reset(s.margin.left, def.margin.left);
    case 23:
      return reset(s.padding.top, def.padding.top);
    case 24:
      return reset(s.padding.right, def.padding.right);
    case 25:
      return reset(s.padding.bottom, def.padding.bottom);
    case 26:
      return reset(s.padding.left, def.padding.left);
    case 27:
      // Border and overflow are reset as one field, and overflow_y along with overflow_x, keeping
      // the two axes equal as css() requires.
      if (s.border == def.border && s.overflow_x == def.overflow_x) return false;
      s.border = def.border;
      s.overflow_x = s.overflow_y = Overflow::Visible;
      return true;
    default:
      return false;
  }
}

// Any display but Block, including None, counts as a flex parent, as in the generator.
ParentKind kind_of(const Gen& g) { return g.style.display == Display::Block ? ParentKind::Block : ParentKind::Flex; }

// The steps in an order that keeps the later ones' paths valid: resets first, then removals
// from the last node backwards.
GenTree apply_steps(const GenTree& t, std::vector<Step> steps) {
  // Resets go first, since their paths refer to the unchanged tree. Removals follow in descending
  // path order, so [0, 2] goes before [0, 1] and a removal never shifts the index of a later one.
  // The sort is stable, so resets keep their order.
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
    if ((a.field == Step::kRemove) != (b.field == Step::kRemove)) return b.field == Step::kRemove;
    return a.field == Step::kRemove && a.path > b.path;
  });
  GenTree out = t;
  for (const Step& step : steps) {
    Gen* g = &out.root;
    ParentKind parent = ParentKind::Root;
    // A removal walks to the parent of the node to erase, while a reset walks to the node itself;
    // `parent` ends as the kind of that node's parent.
    const size_t depth = step.field == Step::kRemove ? step.path.size() - 1 : step.path.size();
    for (size_t i = 0; i < depth; ++i) {
      parent = kind_of(*g);
      g = &g->children[step.path[i]];
    }
    if (step.field == Step::kRemove) {
      g->children.erase(g->children.begin() + static_cast<std::ptrdiff_t>(step.path.back()));
    } else {
      reset_field(*g, step.field, parent);
    }
  }
  return out;
}

// Every step of one kind that applies to `t`: node removals, or property resets.
std::vector<Step> steps_of(const GenTree& t, bool removals) {
  std::vector<Step> out;
  std::vector<size_t> path;
  std::function<void(const Gen&, ParentKind)> visit = [&](const Gen& g, ParentKind parent) {
    // The root, with its empty path, is never removed.
    if (removals && !path.empty()) out.push_back({path, Step::kRemove});
    for (int f = 0; f < kFieldCount && !removals; ++f) {
      // Each field is tried on a copy, so `t` is left unchanged.
      Gen copy = g;
      copy.children.clear();
      if (reset_field(copy, f, parent)) out.push_back({path, f});
    }
    for (size_t i = 0; i < g.children.size(); ++i) {
      path.push_back(i);
      visit(g.children[i], kind_of(g));
      path.pop_back();
    }
  };
  visit(t.root, ParentKind::Root);
  return out;
}

base::Result<nlohmann::json> browser_boxes(const std::vector<const GenTree*>& trees) {
  auto result = ui::testing::browser_result(page(trees));
  if (!result) return base::fail(std::move(result).error());
  // Parsing without exceptions yields a discarded value on malformed text, which the check below
  // reports as a failure.
  auto json = nlohmann::json::parse(*result, nullptr, false);
  if (json.is_discarded() || !json.is_array() || json.size() != trees.size()) {
    return base::fail("the page's report is not one list of boxes per tree");
  }
  return json;
}

// Which of `candidates` still differ, all in one browser run.
std::vector<bool> still_differ(const std::vector<GenTree>& candidates) {
  std::vector<const GenTree*> all;
  for (const GenTree& c : candidates) all.push_back(&c);
  std::vector<bool> out(candidates.size(), false);
  // No candidates means no browser run.
  if (all.empty()) return out;
  auto boxes = browser_boxes(all);
  if (!boxes) {
    // A failed run marks the test as failed and reports that no candidate differs, so shrinking
    // leaves the trees as they are.
    ADD_FAILURE() << "shrinking: " << boxes.error().chain();
    return out;
  }
  for (size_t i = 0; i < candidates.size(); ++i) out[i] = !compare(candidates[i], (*boxes)[i]).agrees;
  return out;
}

// Shrinks the trees together, removing nodes first and then resetting properties. Each
// round tries every single step of every tree, then the steps that kept the difference all
// at once, half of them, a quarter and so on; a tree takes the largest batch that still
// differs.
std::vector<GenTree> shrink(std::vector<GenTree> trees) {
  // `removing` is a tree's phase (node removals, then property resets); `done` marks a tree for
  // which neither phase has a step left that keeps the difference.
  std::vector<bool> done(trees.size(), false);
  std::vector<bool> removing(trees.size(), true);
  for (int round = 0; round < kMaxShrinkRounds; ++round) {
    std::vector<std::vector<Step>> steps(trees.size());
    std::vector<GenTree> singles;
    for (size_t i = 0; i < trees.size(); ++i) {
      if (done[i]) continue;
      steps[i] = steps_of(trees[i], removing[i]);
      // The single-step candidates are ordered by tree and then by step; `next` walks them in the
      // same order below.
      for (const Step& step : steps[i]) singles.push_back(apply_steps(trees[i], {step}));
    }
    if (singles.empty()) break;
    const std::vector<bool> single_differs = still_differ(singles);

    std::vector<GenTree> batches;
    std::vector<std::vector<size_t>> batch_sizes(trees.size());
    size_t next = 0;
    for (size_t i = 0; i < trees.size(); ++i) {
      if (done[i]) continue;
      std::vector<Step> keep;
      for (const Step& step : steps[i]) {
        if (single_differs[next++]) keep.push_back(step);
      }
      steps[i] = keep;
      // No single step keeps the difference: move on from removals to resets, or finish the tree
      // once resets are exhausted too.
      if (keep.empty()) {
        if (removing[i]) {
          removing[i] = false;
        } else {
          done[i] = true;
        }
        continue;
      }
      // Prefixes of the kept steps, roughly halving down to 2: five kept steps give batches of 5,
      // 3 and 2. A single kept step gets no batch.
      for (size_t n = keep.size(); n > 1; n = (n + 1) / 2) {
        batch_sizes[i].push_back(n);
        batches.push_back(apply_steps(trees[i], std::vector<Step>(keep.begin(), keep.begin() + static_cast<ptrdiff_t>(n))));
        if (n == 2) break;
      }
    }
    const std::vector<bool> batch_differs = still_differ(batches);
    next = 0;
    for (size_t i = 0; i < trees.size(); ++i) {
      if (done[i] || steps[i].empty()) continue;
      // Default to the first kept step alone, known to keep the difference. Batches come largest
      // first, so the first one that still differs is the largest.
      size_t taken = 1;
      for (size_t n : batch_sizes[i]) {
        if (batch_differs[next++] && taken == 1) taken = n;
      }
      trees[i] = apply_steps(trees[i], std::vector<Step>(steps[i].begin(), steps[i].begin() + static_cast<ptrdiff_t>(taken)));
    }
  }
  return trees;
}

TEST(LayoutAgainstBrowser, RandomTreesOfTheSubsetAgree) {
  std::vector<GenTree> trees;
  for (uint32_t i = 0; i < kTreeCount; ++i) {
    const uint32_t seed = kFirstSeed + i;
    // A fresh generator per tree keeps each tree independent of the others.
    trees.push_back(Generator(seed).tree(seed));
  }
  std::vector<const GenTree*> all;
  for (const GenTree& t : trees) all.push_back(&t);
  // A single browser run lays out all the trees.
  auto boxes = browser_boxes(all);
  ASSERT_TRUE(boxes) << boxes.error().chain();

  std::vector<GenTree> differing;
  for (size_t i = 0; i < trees.size(); ++i) {
    if (!compare(trees[i], (*boxes)[i]).agrees) differing.push_back(trees[i]);
  }
  const size_t agreeing = trees.size() - differing.size();
  const double share = static_cast<double>(agreeing) / static_cast<double>(trees.size());
  std::printf("layout against the browser: %zu of %zu trees agree (%.1f %%)\n", agreeing, trees.size(), share * 100);

  std::vector<GenTree> to_shrink(differing.begin(),
                                 differing.begin() + std::min<ptrdiff_t>(kMaxShrunkTrees, std::ssize(differing)));
  std::vector<GenTree> shrunk = to_shrink.empty() ? to_shrink : shrink(to_shrink);
  std::vector<const GenTree*> shown;
  for (const GenTree& t : shrunk) shown.push_back(&t);
  if (!shown.empty()) {
    // The shrunk trees are laid out again so their printed details describe the shrunk HTML.
    auto shrunk_boxes = browser_boxes(shown);
    ASSERT_TRUE(shrunk_boxes) << shrunk_boxes.error().chain();
    for (size_t i = 0; i < shrunk.size(); ++i) {
      std::printf("tree %u differs; shrunk, in a %gx%g viewport:\n  %s\n%s", shrunk[i].seed, shrunk[i].viewport.width,
                  shrunk[i].viewport.height, tree_html(shrunk[i]).c_str(),
                  compare(shrunk[i], (*shrunk_boxes)[i]).detail.c_str());
    }
  }
  for (size_t i = to_shrink.size(); i < differing.size(); ++i) {
    std::printf("tree %u differs (not shrunk)\n", differing[i].seed);
  }
  // Checked last so the report and the shrunk trees are printed even when the share is too low.
  EXPECT_GE(share, kRequiredShare);
}

}  // namespace
}  // namespace ui::layout
