// Running text with a line height of 1.38 times its size, for the settings panel and its kit.
// Both builders set only size, line height and an opaque colour (0xRRGGBB, upper byte
// ignored); family and weight come from the containers the text is placed in, and callers
// refine the returned box for anything else (`ui_text(...).font_weight(...)`).
// UI thread, while a view renders.
#pragma once

#include <cstdint>
#include <string>

#include "ui/elements.h"

namespace view {

inline constexpr float kLineHeightFactor = 1.38f;

// `text` is a literal that outlives the program's views.
ui::Div ui_text(const char* text, float size, uint32_t colour);
// 12 px; the box takes the text over (a literal or a text formatted at render time).
ui::Div ui_small_text(std::string text, uint32_t colour);

}  // namespace view
