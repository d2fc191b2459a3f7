/*
 * Turns panel input into changes to `Settings`: activations go through `Settings::apply`, while
 * slider and scrollbar presses start drags that pointer moves carry on and that a release, or a
 * move with the button up, ends. A size drag rewrites the placement size on each move and saves
 * once, in `end_size_drag`. `slider_track` and `scrollbar_track` must hold bounds before a press
 * arrives, since they are read without a check.
 */
#include "app/src/settings/handlers.h"

#include <algorithm>

#include "app/src/settings/kit_geometry.h"

namespace settings {

namespace {

// The slider's size from the pointer's x, as a press or a drag sets it; nothing is saved.
void size_from_pointer(Settings& settings, float pointer_x) {
  // slider_size gives nothing for a track under 1 px wide, and then the size stays as it was.
  const ui::Bounds track = *settings.slider_track;
  std::optional<float> size = slider_size(pointer_x, track.left(), track.size.width);
  if (!size) return;
  auto model = settings.model.borrow();
  model->preferences.placement.size = *size;
  clamp_placement(model->preferences.placement);
}

// Scroll values in the positive-down terms kit_geometry takes; the handle's y offset is negative
// when scrolled, so it is negated here and again when passed to set_offset.
struct ScrollState {
  float viewport;
  float max_offset;
  float scroll;
};

ScrollState scroll_state(const ui::ScrollHandle& handle) {
  return {handle.bounds().size.height, std::max(0.0f, handle.max_offset().height), -handle.offset().y};
}

// Ends a size drag with its one save; answers whether there was one.
bool end_size_drag(Settings& settings) {
  // Clearing the flag first makes any later end a no-op, so each drag saves once.
  if (!settings.slider_dragging) return false;
  settings.slider_dragging = false;
  auto model = settings.model.borrow();
  save_preferences(*model);
  return true;
}

}  // namespace

// Auto-repeats are dropped, so holding Enter or Space applies the command once; other keys pass on
// unstopped.
void on_settings_key(Settings& settings, const SettingsCommand& command, const ui::KeyDownEvent& event, ui::Window&,
                     ui::Context<Settings>& cx) {
  const std::string& key = event.keystroke.key;
  if (event.is_held || (key != "enter" && key != "space")) return;
  settings.apply(command, cx);
  cx.stop_propagation();
}

void on_settings_action_click(Settings& settings, const SettingsCommand& command, const ui::ClickEvent&,
                              ui::Window&, ui::Context<Settings>& cx) {
  // The press focused the clicked control, so that Space and Enter act on it again.
  settings.apply(command, cx);
}

// Auto-repeats are kept, so a held arrow steps once per repeat; other keys return without stopping
// propagation.
void on_settings_arrow(Settings& settings, const ui::KeyDownEvent& event, ui::Window&, ui::Context<Settings>& cx) {
  const std::string& key = event.keystroke.key;
  float step = 0;
  if (key == "up" || key == "right") step = kSizeStep;
  if (key == "left" || key == "down") step = -kSizeStep;
  if (step == 0) return;
  settings.apply(SettingsCommand{command::SizeStep{step}}, cx);
  cx.stop_propagation();
}

void on_size_slider_drag(Settings& settings, const ui::MouseDownEvent& event, ui::Window&,
                         ui::Context<Settings>& cx) {
  settings.slider_dragging = true;
  size_from_pointer(settings, event.position.x);
  cx.notify();
}

void on_scrollbar_drag(Settings& settings, const ui::MouseDownEvent& event, ui::Window&, ui::Context<Settings>& cx) {
  const ScrollState s = scroll_state(settings.scroll_handle);
  const ui::Bounds track = *settings.scrollbar_track;
  const float scroll =
      scroll_after_press(event.position.y, track.top(), track.size.height, s.viewport, s.max_offset, s.scroll);
  settings.scroll_handle.set_offset({0, -scroll});
  // The start keeps the scroll after any jump, so the drag continues from where the press put the
  // thumb.
  settings.scrollbar_drag = ScrollbarDrag{event.position.y, scroll};
  cx.notify();
  cx.stop_propagation();
}

void on_settings_mouse_move(Settings& settings, const ui::MouseMoveEvent& event, ui::Window&,
                            ui::Context<Settings>& cx) {
  const bool held = event.left_pressed;
  if (settings.scrollbar_drag && held) {
    const ScrollState s = scroll_state(settings.scroll_handle);
    const ScrollbarDrag drag = *settings.scrollbar_drag;
    // Travel is measured from the press, not from the last move: with track 400, thumb 100 and max
    // 900, moving 30 px down from 0 gives 30·900/300 = 90.
    const float scroll = scroll_after_drag(drag.start_offset, event.position.y - drag.start_y,
                                           settings.scrollbar_track->size.height, s.viewport, s.max_offset);
    settings.scroll_handle.set_offset({0, -scroll});
    cx.notify();
    return;
  }
  if (held) {
    if (settings.slider_dragging) {
      size_from_pointer(settings, event.position.x);
      cx.notify();
    }
    return;
  }
  // The button came up where the panel could not see it: both drags end, and a size drag is
  // saved. Nothing on screen changes, so no render is asked for.
  settings.scrollbar_drag.reset();
  end_size_drag(settings);
}

void on_settings_mouse_up(Settings& settings, const ui::MouseUpEvent&, ui::Window&, ui::Context<Settings>& cx) {
  settings.scrollbar_drag.reset();
  end_size_drag(settings);
  cx.notify();
}

void on_settings_mouse_up_out(Settings& settings, const ui::MouseUpEvent& event, ui::Window& window,
                              ui::Context<Settings>& cx) {
  on_settings_mouse_up(settings, event, window, cx);
}

// Nothing in `Settings` changes; the render repaints the thumb from the scrolled handle.
void refresh_settings(Settings&, const ui::ScrollWheelEvent&, ui::Window&, ui::Context<Settings>& cx) { cx.notify(); }

}  // namespace settings
