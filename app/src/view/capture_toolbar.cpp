#include "app/src/view/capture_toolbar.h"

namespace view {

const char* quality_label(uint32_t quality) {
  switch (quality) {
    case 1:
      return "Quality · 1080p 60";
    case 2:
      return "Quality · 720p";
    default:
      return "Quality · 1080p";
  }
}

const char* pause_label(bool paused) { return paused ? "Resume camera" : "Pause camera"; }

ui::Div render_capture_toolbar(const ButtonFlags& flags, uint32_t quality, const ButtonAction& action) {
  ui::Div bar = ui::div()
                    .id("capture-toolbar")
                    .flex()
                    .flex_row()
                    .items_center()
                    .gap(ui::rems(0.5f))
                    .child(icon_button("photo", "", flags, action));
  // Stop takes Record's place and the recording's pause a slot kept empty before, so no
  // button moves when a recording starts or ends: a second click lands where the first did.
  if (flags.recording) {
    bar = std::move(bar)
              .child(icon_button("record-stop", "", flags, action))
              .child(icon_button("record-pause", "", flags, action));
  } else {
    bar = std::move(bar).child(icon_button("record", "", flags, action)).child(ui::div().w(32).h(32).flex_shrink_0());
  }
  return std::move(bar)
      .child(ui::div().w(1).h(16).bg(ui::rgba(0xFFFFFF18)).m_x(ui::rems(0.5f)))
      .child(icon_button("mirror", "", flags, action))
      .child(icon_button("flip", "", flags, action))
      .child(icon_button("resolution", quality_label(quality), flags, action))
      .child(icon_button("pause", pause_label(flags.paused), flags, action));
}

}  // namespace view
