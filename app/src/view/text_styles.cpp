/*
 * Builds text boxes that set only size, line height and an opaque colour.
 */
#include "app/src/view/text_styles.h"

#include <utility>

namespace view {

namespace {

// The mask drops the upper byte; the line height is size × 1.38, so 12 gives 16.56.
ui::Div text_box(std::string text, float size, uint32_t colour) {
  return ui::div()
      .text_size(size)
      .line_height(ui::px(size * kLineHeightFactor))
      .text_color(ui::rgb(colour & 0xFFFFFFu))
      .child(std::move(text));
}

}  // namespace

ui::Div ui_text(const char* text, float size, uint32_t colour) { return text_box(text, size, colour); }

ui::Div ui_small_text(std::string text, uint32_t colour) { return text_box(std::move(text), 12, colour); }

}  // namespace view
