// The settings panel's listeners: activation of rows, segments and sidebar items (click,
// Enter, Space), the size slider (press, drag, arrow keys), the custom scrollbar (press,
// drag) and the end of drags, with one save after a size drag.
//
// The UI layer calls them on the UI thread with the `Settings` entity leased (the builders wrap
// them with `Context::listener`, which holds only a weak handle and does nothing once the
// entity is gone). Activations go through `Settings::apply`; drags change `Settings` and the
// model's preferences directly and save through `save_preferences` when a size drag ends.
#pragma once

#include "app/src/settings/apply.h"
#include "app/src/settings/settings.h"
#include "ui/ui.h"

namespace settings {

// Enter or Space, not an auto-repeat: applies `command` and stops propagation.
void on_settings_key(Settings& settings, const SettingsCommand& command, const ui::KeyDownEvent& event,
                     ui::Window& window, ui::Context<Settings>& cx);
// Focuses the panel's handle, then applies `command`.
void on_settings_action_click(Settings& settings, const SettingsCommand& command, const ui::ClickEvent& event,
                              ui::Window& window, ui::Context<Settings>& cx);
// Up/Right and Left/Down step the overlay size by ±0.02 (and save); held keys repeat.
void on_settings_arrow(Settings& settings, const ui::KeyDownEvent& event, ui::Window& window,
                       ui::Context<Settings>& cx);
// A left press on the size slider: starts a size drag and sets the size from the pointer.
void on_size_slider_drag(Settings& settings, const ui::MouseDownEvent& event, ui::Window& window,
                         ui::Context<Settings>& cx);
// A left press on the scrollbar: jumps when the thumb is missed and starts a scrollbar drag.
void on_scrollbar_drag(Settings& settings, const ui::MouseDownEvent& event, ui::Window& window,
                       ui::Context<Settings>& cx);
// Any pointer move over the panel: carries a drag on, or ends it when the button is up.
void on_settings_mouse_move(Settings& settings, const ui::MouseMoveEvent& event, ui::Window& window,
                            ui::Context<Settings>& cx);
// A left release over the panel, and one outside it: ends both drags.
void on_settings_mouse_up(Settings& settings, const ui::MouseUpEvent& event, ui::Window& window,
                          ui::Context<Settings>& cx);
void on_settings_mouse_up_out(Settings& settings, const ui::MouseUpEvent& event, ui::Window& window,
                              ui::Context<Settings>& cx);
// A wheel turn over the panel: the page scrolls by itself; this moves the thumb with it.
void refresh_settings(Settings& settings, const ui::ScrollWheelEvent& event, ui::Window& window,
                      ui::Context<Settings>& cx);

}  // namespace settings
