/*
 * Implements the layout and paint steps of text, SVG and canvas elements. Text measures itself
 * through a callback handed to the window's layout, which passes either a known width or the
 * available space. At paint, text is laid out again for its final bounds, cut with an ellipsis
 * when the style asks for it and the text overflows, and drawn line by line, with inline icons
 * drawn as paths. SVG and canvas boxes take their layout from their resolved style. SVG paints
 * under its own opacity, and canvas runs the program's steps, painting inside the canvas's text
 * style.
 */
#include <cmath>

#include "ui/app.h"
#include "ui/elements.h"
#include "ui/text_system.h"
#include "ui/window.h"

namespace ui {

Svg svg() { return Svg(); }

namespace {

// Picks the width that text wraps at. A known width wins; otherwise a definite available width is
// used. Min-content asks for width 0, the narrowest wrap, and max-content gives no limit.
std::optional<float> wrap_width_for(std::optional<float> known, layout::AvailableSpace avail) {
  if (known) return known;
  switch (avail.kind) {
    case layout::AvailableSpace::Kind::Definite:
      return avail.value;
    case layout::AvailableSpace::Kind::MinContent:
      return 0.0f;
    case layout::AvailableSpace::Kind::MaxContent:
      break;
  }
  return std::nullopt;
}

}  // namespace

layout::NodeId TextElement::request_layout(Window& window, App&) {
  detail::TextSystem& ts = window.text_system();
  TextStyle style = window.text_style();
  // The text is kept by the element, which outlives the layout pass.
  std::string_view text = text_;
  const float scale = window.scale_factor();
  // Captures the style, scale and text view by value, so the callback does not depend on this
  // call's locals. The width is the known width when one is given, else the laid-out width. The
  // height is lines times line height, so 3 lines at line height 18 gives 54.
  auto measure = [&ts, style, text, scale](std::optional<float> known_w, std::optional<float>,
                                           layout::AvailableSpace aw, layout::AvailableSpace) {
    std::shared_ptr<const detail::TextLayout> l;
    // No-wrap text ignores the available width, so its measured width is the full single line.
    if (style.white_space == WhiteSpace::NoWrap) {
      l = ts.layout(text, style, std::nullopt, scale);
    } else {
      l = ts.layout(text, style, wrap_width_for(known_w, aw), scale);
    }
    // Empty or white-space-only text makes no line and takes no height.
    float lines = static_cast<float>(l->lines.size());
    return Size{known_w ? *known_w : l->width, lines * style.line_height};
  };
  return window.request_measured_layout(layout::LayoutStyle{}, std::move(measure));
}

std::shared_ptr<const detail::TextLayout> TextElement::shown(const Bounds& bounds, Window& window) const {
  detail::TextSystem& ts = window.text_system();
  const TextStyle& style = window.text_style();
  const float scale = window.scale_factor();
  if (style.white_space == WhiteSpace::NoWrap) {
    auto l = ts.layout(text_, style, std::nullopt, scale);
    // Truncates only when the line is wider than the box by more than 0.01, so float rounding on a
    // line that just fits does not add an ellipsis.
    if (style.text_overflow == TextOverflow::Ellipsis && l->width > bounds.size.width + 0.01f) {
      l = ts.layout_truncated(text_, style, bounds.size.width, scale);
    }
    return l;
  }
  // Wrapped text is laid out again at the final width, which can differ from any width seen while
  // measuring.
  return ts.layout(text_, style, bounds.size.width, scale);
}

void TextElement::prepaint(const Bounds& bounds, Window& window, App&) {
  // Prepaint only fills the window's inspected box, and only while the window is inspecting.
  if (!window.inspecting()) return;
  auto l = shown(bounds, window);
  Window::InspectedBox& box = window.inspected_box();
  box.text = true;
  box.label = text_;
  box.content_width = l->width;
  box.content_height = static_cast<float>(l->lines.size()) * window.text_style().line_height;
  box.truncated = l->truncated;
}

void TextElement::paint(const Bounds& bounds, Window& window, App&) {
  const TextStyle& style = window.text_style();
  std::shared_ptr<const detail::TextLayout> l = shown(bounds, window);
  // Reports the cut, so an enclosing element's tooltip_when_cut can offer the whole text in this
  // frame.
  if (l->truncated) window.note_cut_text();
  window.note_accessible_text(text_);
  float y = bounds.origin.y;
  for (const detail::TextLine& line : l->lines) {
    float x = bounds.origin.x;
    // Centring splits the spare width: a 120-wide line in a 200-wide box moves right by 40.
    if (style.text_align == TextAlign::Center) x += (bounds.size.width - line.width) / 2;
    if (style.text_align == TextAlign::Right) x += bounds.size.width - line.width;
    Bounds box{{x, y}, {line.width, style.line_height}};
    // A line may have no glyph sprite; its icons are still drawn.
    if (line.glyphs) window.paint_monochrome_sprite(box, style.color, line.glyphs);
    for (const detail::TextLine::Icon& icon : line.icons) {
      // The em square, centred on the line box.
      Bounds em{{x + icon.x, y + (style.line_height - icon.size) / 2}, {icon.size, icon.size}};
      for (const PathBuilder::Path& p : detail::fluent_icon_paths(icon.code_point, em)) {
        window.paint_path(p, style.color);
      }
    }
    y += style.line_height;
  }
}

layout::NodeId Svg::request_layout(Window& window, App&) {
  Style style = Style::resolve(style_, window.rem_size());
  return window.request_layout(style.layout, {});
}

void Svg::paint(const Bounds& bounds, Window& window, App&) {
  // The style's own text colour wins; otherwise the image takes the inherited text colour.
  Rgba color = style_.text.color ? *style_.text.color : window.text_style().color;
  float opacity = style_.opacity.value_or(1.0f);
  // Opacity is pushed and popped around this one paint, so it does not reach later paints.
  window.push_opacity(opacity);
  window.paint_svg(bounds, path_, color);
  window.pop_opacity();
}

layout::NodeId Canvas::request_layout(Window& window, App&) {
  Style style = Style::resolve(style_, window.rem_size());
  return window.request_layout(style.layout, {});
}

void Canvas::prepaint(const Bounds& bounds, Window& window, App& app) {
  if (prepaint_) prepaint_(bounds, window, app);
}

void Canvas::paint(const Bounds& bounds, Window& window, App& app) {
  // Only the paint step runs inside the canvas's text style; prepaint runs without it.
  window.push_text_style(style_.text);
  if (paint_) paint_(bounds, window, app);
  window.pop_text_style();
}

}  // namespace ui
