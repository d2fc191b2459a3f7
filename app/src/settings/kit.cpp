/*
 * Builds the settings panel's elements with the ui library's chained div builder, each call
 * returning a fresh element. `hover_box` is the clickable base: it is focusable and wires click
 * and key-down listeners through `cx.listener` to handlers.cpp. Rows and choice segments start
 * from it; `icon_glyph` and `toggle_switch` are display pieces inside them, and
 * `paint_scrollbar_thumb` draws the thumb that kit_geometry places.
 */
#include "app/src/settings/kit.h"

#include <utility>

#include "app/src/settings/handlers.h"
#include "app/src/settings/kit_geometry.h"
#include "app/src/settings/panel.h"
#include "app/src/view/icons.h"
#include "app/src/view/text_styles.h"

namespace settings {

using ui::rgb;
using ui::rgba;
using ui::StyleBuilder;

// The border is always 1 px and focus only recolours it, so gaining focus does not shift the box's
// content.
ui::Div hover_box(ui::ElementId id, const SettingsCommand& command, ui::Context<Settings>& cx) {
  return ui::div()
      .id(std::move(id))
      .cursor_pointer()
      .border(1)
      .border_color(ui::transparent_black())
      .focusable()
      .focus([](StyleBuilder& s) { s.border_color(rgba(palette::kFocusBorder)); })
      .on_click(cx.listener([command](Settings& s, const ui::ClickEvent& e, ui::Window& w, ui::Context<Settings>& c) {
        // Each lambda captures `command` by value, so the listener owns its copy after the
        // caller's command is gone.
        on_settings_action_click(s, command, e, w, c);
      }))
      .on_key_down(cx.listener([command](Settings& s, const ui::KeyDownEvent& e, ui::Window& w,
                                         ui::Context<Settings>& c) { on_settings_key(s, command, e, w, c); }));
}

namespace {

ui::Div row(const char* icon, const char* label, std::string secondary, const SettingsCommand& command,
            ui::AnyElement control, ui::Context<Settings>& cx) {
  ui::Div text = ui::div().flex_1().min_w(0).flex_col().child(
      view::ui_text(label, 13.5f, palette::kLabel).font_weight(ui::FontWeight::semibold()));
  // An empty `secondary` adds no child, leaving a one-line row, while the accessible description
  // is still set to the empty string.
  if (!secondary.empty()) text = std::move(text).child(view::ui_small_text(std::move(secondary), palette::kSecondary));
  // A switch inside tells the row that it is one.
  return hover_box(label, command, cx)
      .accessible({.name = label, .description = secondary})
      .w_full()
      .min_h(52)
      .p_y(10)
      .p_x(kRowInset)
      .rounded(12)
      .hover([](StyleBuilder& s) { s.bg(rgba(palette::kRowHover)); })
      .flex_row()
      .items_center()
      .gap(10)
      .child(icon_glyph(icon, false))
      .child(std::move(text))
      .child(std::move(control));
}

}  // namespace

ui::Div setting_row(const char* icon, const char* label, const char* secondary, const SettingsCommand& command,
                    ui::AnyElement control, ui::Context<Settings>& cx) {
  // A null pointer becomes an empty string, which row treats as no second line.
  return row(icon, label, secondary ? secondary : "", command, std::move(control), cx);
}

ui::Div setting_row(const char* icon, const char* label, const std::optional<std::string>& secondary,
                    const SettingsCommand& command, ui::AnyElement control, ui::Context<Settings>& cx) {
  return row(icon, label, secondary.value_or(std::string()), command, std::move(control), cx);
}

// flex_shrink_0 keeps the glyph column at 22 px in a crowded row; `active` changes only the glyph
// colour, and the background stays transparent.
ui::Div icon_glyph(const char* glyph, bool active) {
  return ui::div()
      .size(22)
      .flex_shrink_0()
      .rounded(10)
      .bg(ui::transparent_black())
      .flex()
      .items_center()
      .justify_center()
      .child(view::fluent_icon(glyph, 16, active ? palette::kAccent : palette::kIdleGlyph));
}

// The knob sits 3 px from the top, (22 − 16) / 2. knob_left puts it 3 px from the left when off
// and 19 px when on, which is 38 − 16 − 3, so both ends keep a 3 px margin.
ui::Div toggle_switch(bool on) {
  return ui::div()
      .w(38)
      .h(22)
      .flex_shrink_0()
      .relative()
      .rounded(9999)
      .accessible_part(ui::AccessibleRole::Switch, on)
      .bg(rgb(on ? palette::kAccent : palette::kSwitchOff))
      .child(ui::div()
                 .absolute()
                 .top(3)
                 .left(knob_left(on))
                 .size(16)
                 .rounded(9999)
                 .bg(rgb(on ? palette::kKnobOn : palette::kKnobOff)));
}

ui::Div section_caption(const char* caption, const char* line) {
  ui::Div block = ui::div().flex_col().gap(2).child(view::ui_text(caption, 11.5f, palette::kLabel)
                                                        .font_weight(ui::FontWeight::semibold())
                                                        .text_color(rgb(palette::kCaption)));
  // A null or empty `line` adds nothing, so the block is the caption alone.
  if (line && *line) block = std::move(block).child(view::ui_text(line, 12.5f, palette::kSecondary));
  return block;
}

ui::Div field_label(const char* label, std::string value) {
  return ui::div()
      .flex_row()
      .items_center()
      .justify_between()
      .child(view::ui_text(label, 12, palette::kSecondary).font_weight(ui::FontWeight::medium()))
      .child(view::ui_small_text(std::move(value), palette::kLabel));
}

ui::Div choice_row(std::vector<ChoiceItem> items, FullWidth full_width, ui::Context<Settings>& cx) {
  ui::Div row = ui::div()
                    .flex_row()
                    .gap(2)
                    .flex_shrink_0()
                    .p(3)
                    .rounded(11)
                    .bg(rgb(palette::kChoiceBackground))
                    .border(1)
                    .border_color(rgba(palette::kChoiceBorder));
  // Without FullWidth::Yes the frame takes its segments' width and, with flex_shrink_0, never
  // shrinks below it.
  if (full_width == FullWidth::Yes) row = std::move(row).w_full();
  // Each item is moved into choice_item with the same full_width, so segments and row agree on
  // sizing.
  for (ChoiceItem& item : items) row = std::move(row).child(choice_item(std::move(item), full_width, cx));
  return row;
}

ui::Div choice_item(ChoiceItem item, FullWidth full_width, ui::Context<Settings>& cx) {
  // Segments that share the row's width centre their content; a padding of their own would
  // only make them overflow a narrow row.
  ui::Div segment = hover_box(std::move(item.id), item.command, cx)
                        .accessible({.role = ui::AccessibleRole::Choice,
                                     .name = std::move(item.name),
                                     .checked = item.selected,
                                     .selected = item.selected})
                        .h(30)
                        .p_x(full_width == FullWidth::Yes ? 0 : 10)
                        .rounded(8)
                        .flex_row()
                        .items_center()
                        .justify_center()
                        .gap(6);
  // flex_1 gives each segment an equal share of the row's width.
  if (full_width == FullWidth::Yes) segment = std::move(segment).flex_1();
  // A selected segment gets a raised fill and two shadows instead of a hover style; only
  // unselected segments brighten under the pointer.
  if (item.selected) {
    segment = std::move(segment)
                  .bg(rgb(palette::kSelectedSegment))
                  .shadow({
                      {ui::black().with_alpha(0.1f), {0, 1}, 3, 0},
                      {ui::black().with_alpha(0.1f), {0, 1}, 2, -1},
                  });
  } else {
    segment = std::move(segment).hover([](StyleBuilder& s) { s.bg(rgba(palette::kSegmentHover)); });
  }
  return std::move(segment).child(std::move(item.content));
}

void paint_scrollbar_thumb(const ui::ScrollHandle& scroll_handle, const ui::Bounds& bounds, ui::Window& window) {
  // These are read the same way as handlers.cpp's scroll_state, so paint and drag math agree on
  // the thumb's place.
  const float viewport = scroll_handle.bounds().size.height;
  const float max_offset = std::max(0.0f, scroll_handle.max_offset().height);
  const float scroll = -scroll_handle.offset().y;
  std::optional<ui::Bounds> thumb = thumb_bounds(bounds, viewport, max_offset, scroll);
  // thumb_bounds gives nothing when at most 1 px can scroll.
  if (!thumb) return;
  window.paint_quad({*thumb, ui::Corners<float>::all(6), rgba(palette::kThumb), {}, {}});
}

}  // namespace settings
