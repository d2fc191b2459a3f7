/*
 * Turns lengths into pixels or layout dimensions, merges refinements and resolves them into final
 * styles. A refinement merge copies only the fields the newer refinement sets, so a base
 * refinement followed by a state refinement leaves everything the state left unset untouched.
 * TextStyle::refine applies a text refinement to an inherited text style, and it scales a relative
 * line height when the font size changes. Style::resolve then fills each unset layout field with a
 * default and resolves rem lengths with the given rem size.
 */
#include "ui/style.h"

namespace ui {

// A relative(0.5) with base 20 gives 10 px; called without a base, a fraction gives 0, and Auto
// always gives 0.
float Length::to_px(float rem_size, float base) const {
  switch (kind) {
    case Kind::Px:
      return value;
    case Kind::Rem:
      return value * rem_size;
    case Kind::Fraction:
      return value * base;
    case Kind::Auto:
      break;
  }
  return 0;
}

// A fraction stays a fraction for layout (relative(0.5) becomes percent(0.5), not 50), rem becomes
// points, and Auto becomes automatic.
layout::Dimension Length::to_dimension(float rem_size) const {
  switch (kind) {
    case Kind::Px:
      return layout::Dimension::points(value);
    case Kind::Rem:
      return layout::Dimension::points(value * rem_size);
    case Kind::Fraction:
      return layout::Dimension::percent(value);
    case Kind::Auto:
      break;
  }
  return layout::Dimension::automatic();
}

namespace {

// Only a set value is copied, so an unset field in the newer refinement never clears an earlier
// value.
template <typename T>
void take(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = from;
}

// Each edge is merged on its own, so setting only the left padding keeps the other three edges.
template <typename T>
void take_edges(Edges<std::optional<T>>& into, const Edges<std::optional<T>>& from) {
  take(into.top, from.top);
  take(into.right, from.right);
  take(into.bottom, from.bottom);
  take(into.left, from.left);
}

}  // namespace

void TextStyleRefinement::refine(const TextStyleRefinement& o) {
  take(font_family, o.font_family);
  take(font_size, o.font_size);
  take(font_weight, o.font_weight);
  take(line_height, o.line_height);
  take(color, o.color);
  take(white_space, o.white_space);
  take(text_overflow, o.text_overflow);
  take(text_align, o.text_align);
}

// True when not one text property is set.
bool TextStyleRefinement::empty() const {
  return !font_family && !font_size && !font_weight && !line_height && !color && !white_space && !text_overflow &&
         !text_align;
}

void TextStyle::refine(const TextStyleRefinement& r, float rem_size) {
  if (r.font_family) font_family = *r.font_family;
  if (r.font_size) {
    float old_size = font_size;
    // A fractional font size is taken of the current size, so relative(1.25) at 16 gives 20. The
    // old size is kept to scale the line height: 24 at 16 becomes 30 at 20. The check old_size > 0
    // avoids dividing by zero.
    font_size = r.font_size->to_px(rem_size, font_size);
    // An inherited relative line height follows the new size; a fixed one stays.
    if (!r.line_height && !line_height_fixed && old_size > 0) line_height = line_height / old_size * font_size;
  }
  if (r.font_weight) font_weight = *r.font_weight;
  // This runs after the font size, so a relative line height uses the new size: 1.38 at 12 px
  // gives 16.56. Px and rem heights are marked fixed, and later size changes leave them alone.
  if (r.line_height) {
    line_height = r.line_height->to_px(rem_size, font_size);
    line_height_fixed = r.line_height->kind != Length::Kind::Fraction;
  }
  if (r.color) color = *r.color;
  if (r.white_space) white_space = *r.white_space;
  if (r.text_overflow) text_overflow = *r.text_overflow;
  if (r.text_align) text_align = *r.text_align;
}

// Field by field, with the newer value winning. The corners are merged one by one, box_shadows is
// replaced as a whole vector rather than appended, and text merges through its own refine.
void StyleRefinement::refine(const StyleRefinement& o) {
  take(display, o.display);
  take(position, o.position);
  take(direction, o.direction);
  take(align_items, o.align_items);
  take(align_self, o.align_self);
  take(justify, o.justify);
  take(grow, o.grow);
  take(shrink, o.shrink);
  take(basis, o.basis);
  take(width, o.width);
  take(height, o.height);
  take(min_width, o.min_width);
  take(min_height, o.min_height);
  take(max_width, o.max_width);
  take(max_height, o.max_height);
  take_edges(inset, o.inset);
  take_edges(margin, o.margin);
  take_edges(padding, o.padding);
  take_edges(border_widths, o.border_widths);
  take(gap_x, o.gap_x);
  take(gap_y, o.gap_y);
  take(overflow_x, o.overflow_x);
  take(overflow_y, o.overflow_y);
  take(background, o.background);
  take(border_color, o.border_color);
  take(corner_radii.top_left, o.corner_radii.top_left);
  take(corner_radii.top_right, o.corner_radii.top_right);
  take(corner_radii.bottom_right, o.corner_radii.bottom_right);
  take(corner_radii.bottom_left, o.corner_radii.bottom_left);
  take(box_shadows, o.box_shadows);
  take(opacity, o.opacity);
  take(cursor, o.cursor);
  text.refine(o.text);
}

Style Style::resolve(const StyleRefinement& r, float rem) {
  Style s;
  layout::LayoutStyle& l = s.layout;
  // Unset sizes, basis and insets default to automatic, while margin and padding default to zero
  // points.
  auto dim = [rem](const std::optional<Length>& len, layout::Dimension fallback) {
    return len ? len->to_dimension(rem) : fallback;
  };
  const layout::Dimension zero = layout::Dimension::points(0);
  const layout::Dimension automatic = layout::Dimension::automatic();
  // Unset enum and flex fields keep the LayoutStyle defaults.
  if (r.display) l.display = *r.display;
  if (r.position) l.position = *r.position;
  if (r.direction) l.direction = *r.direction;
  if (r.align_items) l.align_items = *r.align_items;
  if (r.align_self) l.align_self = *r.align_self;
  if (r.justify) l.justify = *r.justify;
  if (r.grow) l.grow = *r.grow;
  if (r.shrink) l.shrink = *r.shrink;
  l.basis = dim(r.basis, automatic);
  l.width = dim(r.width, automatic);
  l.height = dim(r.height, automatic);
  l.min_width = dim(r.min_width, automatic);
  l.min_height = dim(r.min_height, automatic);
  l.max_width = dim(r.max_width, automatic);
  l.max_height = dim(r.max_height, automatic);
  l.inset = {dim(r.inset.top, automatic), dim(r.inset.right, automatic), dim(r.inset.bottom, automatic),
             dim(r.inset.left, automatic)};
  l.margin = {dim(r.margin.top, zero), dim(r.margin.right, zero), dim(r.margin.bottom, zero),
              dim(r.margin.left, zero)};
  l.padding = {dim(r.padding.top, zero), dim(r.padding.right, zero), dim(r.padding.bottom, zero),
               dim(r.padding.left, zero)};
  // Border widths are plain pixels, not lengths, and unset edges are 0.
  l.border = {r.border_widths.top.value_or(0), r.border_widths.right.value_or(0),
              r.border_widths.bottom.value_or(0), r.border_widths.left.value_or(0)};
  // No base is passed here, so a fractional gap resolves to 0 and only px and rem have an effect.
  l.gap_x = r.gap_x ? r.gap_x->to_px(rem) : 0;
  l.gap_y = r.gap_y ? r.gap_y->to_px(rem) : 0;
  if (r.overflow_x) l.overflow_x = *r.overflow_x;
  if (r.overflow_y) l.overflow_y = *r.overflow_y;

  s.background = r.background;
  if (r.border_color) s.border_color = *r.border_color;
  s.border_widths = l.border;
  // Corner radii resolve like gaps: rem times the rem size and px as is, while a fraction or an
  // unset corner gives 0.
  auto radius = [rem](const std::optional<Length>& len) { return len ? len->to_px(rem) : 0.0f; };
  s.corner_radii = {radius(r.corner_radii.top_left), radius(r.corner_radii.top_right),
                    radius(r.corner_radii.bottom_right), radius(r.corner_radii.bottom_left)};
  if (r.box_shadows) s.box_shadows = *r.box_shadows;
  if (r.opacity) s.opacity = *r.opacity;
  s.cursor = r.cursor;
  // Text stays an unresolved refinement; TextStyle::refine is the call that turns it into pixel
  // values against an inherited style.
  s.text = r.text;
  return s;
}

}  // namespace ui
