// The one tooltip of the program: a small dark label. Elements register `show_hint(text)` as
// their tooltip builder; when the UI layer decides to show the tooltip it calls the builder,
// which makes a new `Hint` view holding the text. Delay and placement are the UI layer's.
// UI thread.
#pragma once

#include "ui/ui.h"

namespace view {

struct Hint {
  const char* label;  // a literal
  ui::AnyElement render(ui::Window& window, ui::Context<Hint>& cx);
};

// A tooltip builder capturing only the literal `label`.
ui::TooltipBuilder show_hint(const char* label);

}  // namespace view
