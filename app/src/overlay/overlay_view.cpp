// The overlay's picture until the overlay view with its move, resize and wheel input takes
// this file's place: the shared frame texture filling the window.
#include "app/src/overlay/overlay.h"
#include "ui-surface/shared_texture.h"
#include "ui/elements.h"
#include "ui/window.h"

namespace overlay {

ui::AnyElement Overlay::render(ui::Window&, ui::Context<Overlay>&) {
  return ui::into_element(ui::div()
                              .id("camera-overlay")
                              .size_full()
                              .bg(ui::rgb(0x151719))
                              .child(ui::shared_texture("Global\\Tovra.Frame.v1", 1920, 1080, 0, ui::TextureFit::Cover)
                                         .size_full()));
}

}  // namespace overlay
