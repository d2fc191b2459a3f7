// The one tooltip of the program: a small dark label. Elements register `show_hint(text)` as
// their tooltip builder; when the UI layer decides to show the tooltip it calls the builder,
// which makes a new `Hint` view holding the text. Delay and placement are the UI layer's.
// UI thread.
#pragma once

#include <string>

#include "ui/ui.h"

namespace view {

struct Hint {
  std::string label;
  ui::AnyElement render(ui::Window& window, ui::Context<Hint>& cx);
};

// A tooltip builder capturing only the literal `label`.
ui::TooltipBuilder show_hint(const char* label);
// The same for a text of the moment (a status or notice), copied into the builder.
ui::TooltipBuilder show_hint(std::string label);

// A one-line text cut with "…" where its box ends, whose whole text shows in the hint while
// the pointer rests on it and it is cut. `id` names the element (the tooltip keeps to it).
ui::Div cut_text(const char* id, std::string text);

}  // namespace view
