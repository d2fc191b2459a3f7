// A stand-in for the main view: the live picture from the shared frame texture, filling the
// window. The desktop views replace it with the island's real render.
#include "app/src/main/tovra.h"
#include "ui-surface/shared_texture.h"
#include "vcam/src/transport/frame_transport.h"

namespace shell {

ui::AnyElement Tovra::render(ui::Window&, ui::Context<Tovra>&) {
  return ui::into_element(ui::div().size_full().bg(ui::rgba(0x101418FF)).child(
      ui::shared_texture("Global\\Tovra.Frame.v1", vcam::kFrameWidth, vcam::kFrameHeight, 0,
                         ui::TextureFit::Cover)
          .size_full()));
}

void Tovra::hover(bool hovered, ui::Window&, ui::Context<Tovra>& cx) {
  island.set_hovered(hovered);
  cx.notify();
}

}  // namespace shell
