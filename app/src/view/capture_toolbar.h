// The capture toolbar: the row of icon buttons under the live preview (photo, the recording
// group, a divider, mirror, lens, quality and camera pause). A pure function of its inputs,
// rebuilt on every render; what each button shows and does is the icon button's.
// UI thread.
#pragma once

#include <cstdint>

#include "app/src/view/icon_button.h"
#include "ui/ui.h"

namespace view {

// The tooltip of the "resolution" button for a stream quality index: 0 1920x1080 at 30 fps,
// 1 at 60 fps, 2 1280x720 at 30 fps.
const char* quality_label(uint32_t quality);
// The tooltip of the "pause" button.
const char* pause_label(bool paused);

// The toolbar, id "capture-toolbar". The recording group follows `flags.recording` (one
// button, or two while recording) and the pause button's label `flags.paused`; the caller
// reads both once for the render. `action` carries out every button's id.
ui::Div render_capture_toolbar(const ButtonFlags& flags, uint32_t quality, const ButtonAction& action);

}  // namespace view
