// Element styles: lengths, the style refinement that builders fill in, and the builder mixin
// `Styled<T>` that gives every element the same chainable calls:
//
//   div().flex().flex_col().gap(px(8)).p(12).rounded(16).bg(rgba(0xFFFFFF0C))
//
// A refinement holds only what a builder set; the element's style is the default style
// refined by it, and hover, focus, pressed and group-hover refinements apply over that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/geometry.h"
#include "ui/layout/layout.h"

namespace ui {

// A length in logical pixels, in rem (the window's rem size), or a fraction of the parent.
struct Length {
  enum class Kind : uint8_t { Auto, Px, Rem, Fraction };
  Kind kind = Kind::Px;
  float value = 0;

  constexpr Length() = default;
  constexpr Length(float px_value) : kind(Kind::Px), value(px_value) {}  // NOLINT: plain numbers are pixels
  constexpr Length(Kind k, float v) : kind(k), value(v) {}
  bool operator==(const Length&) const = default;

  // Pixels, with rem resolved and fractions taken of `base` (0 without one).
  float to_px(float rem_size, float base = 0) const;
  layout::Dimension to_dimension(float rem_size) const;
};

constexpr Length px(float v) { return {Length::Kind::Px, v}; }
constexpr Length rems(float v) { return {Length::Kind::Rem, v}; }
// A fraction of the parent's size: relative(0.5) is 50 %. For line heights, of the font size.
constexpr Length relative(float fraction) { return {Length::Kind::Fraction, fraction}; }
constexpr Length percent(float pct) { return {Length::Kind::Fraction, pct / 100.0f}; }
constexpr Length auto_length() { return {Length::Kind::Auto, 0}; }

enum class CursorStyle : uint8_t {
  Arrow,
  PointingHand,
  OpenHand,
  ClosedHand,
  IBeam,
  ResizeLeftRight,
  ResizeUpDown,
  ResizeUpLeftDownRight,
  ResizeUpRightDownLeft,
};

enum class WhiteSpace : uint8_t { Normal, NoWrap };
enum class TextOverflow : uint8_t { Clip, Ellipsis };
enum class TextAlign : uint8_t { Left, Center, Right };

struct FontWeight {
  uint16_t value = 400;
  static constexpr FontWeight normal() { return {400}; }
  static constexpr FontWeight medium() { return {500}; }
  static constexpr FontWeight semibold() { return {600}; }
  static constexpr FontWeight bold() { return {700}; }
  bool operator==(const FontWeight&) const = default;
};

struct BoxShadow {
  Rgba color;
  Point offset;
  float blur_radius = 0;
  float spread_radius = 0;
  bool operator==(const BoxShadow&) const = default;
};

// The inherited text properties, each set or not.
struct TextStyleRefinement {
  std::optional<std::string> font_family;
  std::optional<Length> font_size;
  std::optional<FontWeight> font_weight;
  std::optional<Length> line_height;  // Fraction: times the font size
  std::optional<Rgba> color;
  std::optional<WhiteSpace> white_space;
  std::optional<TextOverflow> text_overflow;
  std::optional<TextAlign> text_align;

  void refine(const TextStyleRefinement& other);
  bool empty() const;
};

// The resolved text style an element inherits.
struct TextStyle {
  std::string font_family = "Inter";
  float font_size = 16;      // px
  FontWeight font_weight;
  float line_height = 16 * 1.618034f;  // px
  // A fixed line height (px or rem) is inherited as it is; a relative one follows the size.
  bool line_height_fixed = false;
  Rgba color = black();
  WhiteSpace white_space = WhiteSpace::Normal;
  TextOverflow text_overflow = TextOverflow::Clip;
  TextAlign text_align = TextAlign::Left;

  // Applies a refinement; rem lengths use `rem_size`, a relative line height the font size.
  void refine(const TextStyleRefinement& r, float rem_size);
};

// Every style property, each set or not.
struct StyleRefinement {
  std::optional<layout::Display> display;
  std::optional<layout::Position> position;
  std::optional<layout::FlexDirection> direction;
  std::optional<layout::Align> align_items;
  std::optional<layout::Align> align_self;
  std::optional<layout::Justify> justify;
  std::optional<float> grow;
  std::optional<float> shrink;
  std::optional<Length> basis;
  std::optional<Length> width, height, min_width, min_height, max_width, max_height;
  Edges<std::optional<Length>> inset, margin, padding;
  Edges<std::optional<float>> border_widths;
  std::optional<Length> gap_x, gap_y;
  std::optional<layout::Overflow> overflow_x, overflow_y;

  std::optional<Rgba> background;
  std::optional<Rgba> border_color;
  Corners<std::optional<Length>> corner_radii;
  std::optional<std::vector<BoxShadow>> box_shadows;
  std::optional<float> opacity;
  std::optional<CursorStyle> cursor;
  TextStyleRefinement text;

  void refine(const StyleRefinement& other);
};

// A refinement resolved against the defaults.
struct Style {
  layout::LayoutStyle layout;  // with rem resolved
  std::optional<Rgba> background;
  Rgba border_color = transparent_black();
  Edges<float> border_widths;
  Corners<float> corner_radii;  // px; clamped when painted
  std::vector<BoxShadow> box_shadows;
  float opacity = 1;
  std::optional<CursorStyle> cursor;
  TextStyleRefinement text;

  static Style resolve(const StyleRefinement& r, float rem_size);
  bool clips_x() const { return layout.overflow_x != layout::Overflow::Visible; }
  bool clips_y() const { return layout.overflow_y != layout::Overflow::Visible; }
};

// The builder calls. Each returns the element as an rvalue so that calls chain on a
// temporary (`div().p(4).bg(c)`) and the result moves into its parent.
template <typename Derived>
class Styled {
 public:
  // Display and flex.
  Derived&& flex() { return set(s().display, layout::Display::Flex); }
  Derived&& block() { return set(s().display, layout::Display::Block); }
  Derived&& hidden() { return set(s().display, layout::Display::None); }
  Derived&& flex_row() {
    s().display = layout::Display::Flex;
    return set(s().direction, layout::FlexDirection::Row);
  }
  Derived&& flex_col() {
    s().display = layout::Display::Flex;
    return set(s().direction, layout::FlexDirection::Column);
  }
  Derived&& flex_grow(float f = 1) { return set(s().grow, f); }
  Derived&& flex_shrink(float f = 1) { return set(s().shrink, f); }
  Derived&& flex_shrink_0() { return set(s().shrink, 0.0f); }
  Derived&& flex_basis(Length l) { return set(s().basis, l); }
  // Grow 1, shrink 1, basis 0 %: siblings share the space equally.
  Derived&& flex_1() {
    s().grow = 1;
    s().shrink = 1;
    return set(s().basis, ui::relative(0));
  }
  Derived&& flex_none() {
    s().grow = 0;
    return set(s().shrink, 0.0f);
  }
  Derived&& items_start() { return set(s().align_items, layout::Align::Start); }
  Derived&& items_center() { return set(s().align_items, layout::Align::Center); }
  Derived&& items_end() { return set(s().align_items, layout::Align::End); }
  Derived&& items_stretch() { return set(s().align_items, layout::Align::Stretch); }
  Derived&& self_start() { return set(s().align_self, layout::Align::Start); }
  Derived&& self_center() { return set(s().align_self, layout::Align::Center); }
  Derived&& self_end() { return set(s().align_self, layout::Align::End); }
  Derived&& self_stretch() { return set(s().align_self, layout::Align::Stretch); }
  Derived&& justify_start() { return set(s().justify, layout::Justify::Start); }
  Derived&& justify_center() { return set(s().justify, layout::Justify::Center); }
  Derived&& justify_end() { return set(s().justify, layout::Justify::End); }
  Derived&& justify_between() { return set(s().justify, layout::Justify::SpaceBetween); }
  Derived&& justify_around() { return set(s().justify, layout::Justify::SpaceAround); }
  Derived&& justify_evenly() { return set(s().justify, layout::Justify::SpaceEvenly); }
  Derived&& gap(Length l) {
    s().gap_x = l;
    return set(s().gap_y, l);
  }
  Derived&& gap_x(Length l) { return set(s().gap_x, l); }
  Derived&& gap_y(Length l) { return set(s().gap_y, l); }

  // Sizes.
  Derived&& w(Length l) { return set(s().width, l); }
  Derived&& h(Length l) { return set(s().height, l); }
  Derived&& size(Length l) {
    s().width = l;
    return set(s().height, l);
  }
  Derived&& w_full() { return w(ui::relative(1)); }
  Derived&& h_full() { return h(ui::relative(1)); }
  Derived&& size_full() { return size(ui::relative(1)); }
  Derived&& min_w(Length l) { return set(s().min_width, l); }
  Derived&& min_h(Length l) { return set(s().min_height, l); }
  Derived&& max_w(Length l) { return set(s().max_width, l); }
  Derived&& max_h(Length l) { return set(s().max_height, l); }

  // Position.
  Derived&& relative() { return set(s().position, layout::Position::Relative); }
  Derived&& absolute() { return set(s().position, layout::Position::Absolute); }
  Derived&& inset(Length l) {
    s().inset = {l, l, l, l};
    return self();
  }
  Derived&& top(Length l) { return set(s().inset.top, l); }
  Derived&& right(Length l) { return set(s().inset.right, l); }
  Derived&& bottom(Length l) { return set(s().inset.bottom, l); }
  Derived&& left(Length l) { return set(s().inset.left, l); }

  // Padding and margin.
  Derived&& p(Length l) {
    s().padding = {l, l, l, l};
    return self();
  }
  Derived&& p_x(Length l) {
    s().padding.left = l;
    return set(s().padding.right, l);
  }
  Derived&& p_y(Length l) {
    s().padding.top = l;
    return set(s().padding.bottom, l);
  }
  Derived&& pt(Length l) { return set(s().padding.top, l); }
  Derived&& pr(Length l) { return set(s().padding.right, l); }
  Derived&& pb(Length l) { return set(s().padding.bottom, l); }
  Derived&& pl(Length l) { return set(s().padding.left, l); }
  Derived&& m(Length l) {
    s().margin = {l, l, l, l};
    return self();
  }
  Derived&& m_x(Length l) {
    s().margin.left = l;
    return set(s().margin.right, l);
  }
  Derived&& m_y(Length l) {
    s().margin.top = l;
    return set(s().margin.bottom, l);
  }
  Derived&& mt(Length l) { return set(s().margin.top, l); }
  Derived&& mr(Length l) { return set(s().margin.right, l); }
  Derived&& mb(Length l) { return set(s().margin.bottom, l); }
  Derived&& ml(Length l) { return set(s().margin.left, l); }

  // Overflow.
  Derived&& overflow_hidden() {
    s().overflow_x = layout::Overflow::Hidden;
    return set(s().overflow_y, layout::Overflow::Hidden);
  }
  Derived&& overflow_x_hidden() { return set(s().overflow_x, layout::Overflow::Hidden); }
  Derived&& overflow_y_hidden() { return set(s().overflow_y, layout::Overflow::Hidden); }
  Derived&& overflow_scroll() {
    s().overflow_x = layout::Overflow::Scroll;
    return set(s().overflow_y, layout::Overflow::Scroll);
  }
  Derived&& overflow_x_scroll() { return set(s().overflow_x, layout::Overflow::Scroll); }
  Derived&& overflow_y_scroll() { return set(s().overflow_y, layout::Overflow::Scroll); }

  // Background, border, corners, shadows, opacity, cursor.
  Derived&& bg(Rgba c) { return set(s().background, c); }
  Derived&& rounded(Length l) {
    s().corner_radii = {l, l, l, l};
    return self();
  }
  Derived&& rounded_tl(Length l) { return set(s().corner_radii.top_left, l); }
  Derived&& rounded_tr(Length l) { return set(s().corner_radii.top_right, l); }
  Derived&& rounded_br(Length l) { return set(s().corner_radii.bottom_right, l); }
  Derived&& rounded_bl(Length l) { return set(s().corner_radii.bottom_left, l); }
  Derived&& border(float width = 1) {
    s().border_widths = {width, width, width, width};
    return self();
  }
  Derived&& border_t(float width = 1) { return set(s().border_widths.top, width); }
  Derived&& border_r(float width = 1) { return set(s().border_widths.right, width); }
  Derived&& border_b(float width = 1) { return set(s().border_widths.bottom, width); }
  Derived&& border_l(float width = 1) { return set(s().border_widths.left, width); }
  Derived&& border_color(Rgba c) { return set(s().border_color, c); }
  Derived&& shadow(std::vector<BoxShadow> shadows) { return set(s().box_shadows, std::move(shadows)); }
  Derived&& opacity(float o) { return set(s().opacity, o); }
  Derived&& cursor(CursorStyle c) { return set(s().cursor, c); }
  Derived&& cursor_pointer() { return cursor(CursorStyle::PointingHand); }

  // Inherited text style.
  Derived&& font_family(std::string family) { return set(s().text.font_family, std::move(family)); }
  Derived&& text_size(Length l) { return set(s().text.font_size, l); }
  Derived&& font_weight(FontWeight w) { return set(s().text.font_weight, w); }
  Derived&& line_height(Length l) { return set(s().text.line_height, l); }
  Derived&& text_color(Rgba c) { return set(s().text.color, c); }
  Derived&& whitespace_nowrap() { return set(s().text.white_space, WhiteSpace::NoWrap); }
  Derived&& whitespace_normal() { return set(s().text.white_space, WhiteSpace::Normal); }
  Derived&& text_ellipsis() { return set(s().text.text_overflow, TextOverflow::Ellipsis); }
  // One line, clipped, ending in "…" where it does not fit.
  Derived&& truncate() {
    overflow_hidden();
    whitespace_nowrap();
    return text_ellipsis();
  }
  Derived&& text_left() { return set(s().text.text_align, TextAlign::Left); }
  Derived&& text_center() { return set(s().text.text_align, TextAlign::Center); }
  Derived&& text_right() { return set(s().text.text_align, TextAlign::Right); }

 protected:
  Styled() = default;

 private:
  StyleRefinement& s() { return static_cast<Derived*>(this)->style(); }
  Derived&& self() { return static_cast<Derived&&>(*static_cast<Derived*>(this)); }
  template <typename T, typename V>
  Derived&& set(std::optional<T>& field, V&& value) {
    field = std::forward<V>(value);
    return self();
  }
};

// The builder calls over a refinement, for state styles:
//   .hover([](StyleBuilder& s) { s.bg(rgba(0xFFFFFF14)).text_color(white()); })
class StyleBuilder : public Styled<StyleBuilder> {
 public:
  explicit StyleBuilder(StyleRefinement& target) : target_(&target) {}
  StyleRefinement& style() { return *target_; }

 private:
  StyleRefinement* target_;
};

}  // namespace ui
