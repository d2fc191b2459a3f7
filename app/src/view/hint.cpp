/*
 * Renders the `Hint` tooltip view as a padded, rounded box of small text, and makes the tooltip
 * builders that create a fresh `Hint` entity each time the UI layer asks for a tooltip. `cut_text`
 * pairs a truncated one-line text with a builder that holds the same text.
 */
#include "app/src/view/hint.h"

#include <utility>

namespace view {

ui::AnyElement Hint::render(ui::Window&, ui::Context<Hint>&) {
  return ui::into_element(ui::div()
                              .p_y(ui::rems(0.25f))
                              .p_x(ui::rems(0.5f))
                              .rounded(6)
                              .bg(ui::rgb(0x24272C))
                              .text_color(ui::rgb(0xF1F3F5))
                              .text_size(11)
                              .child(label));
}

ui::TooltipBuilder show_hint(const char* label) {
  return [label](ui::Window&, ui::App& app) {
    return ui::AnyView(app.new_entity<Hint>([label](ui::Context<Hint>&) { return Hint{label}; }));
  };
}

ui::TooltipBuilder show_hint(std::string label) {
  return [label = std::move(label)](ui::Window&, ui::App& app) {
    // The builder owns its copy of the text, so the caller's string may go away; each call of the
    // builder copies it again into a new `Hint`.
    return ui::AnyView(app.new_entity<Hint>([&label](ui::Context<Hint>&) { return Hint{label}; }));
  };
}

ui::Div cut_text(const char* id, std::string text) {
  // The builder is made before `text` is moved into the element, because `show_hint` takes its own
  // copy from the still-intact string.
  ui::TooltipBuilder hint = show_hint(text);
  return ui::div().id(id).min_w(0).truncate().tooltip_when_cut(std::move(hint)).child(std::move(text));
}

}  // namespace view
