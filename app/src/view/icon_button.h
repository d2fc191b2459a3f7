// The one button type of the main window: a 32 x 32 px square with one "Segoe Fluent Icons"
// glyph and a tooltip. Its action id is its element id, so the UI layer keeps its hover,
// pressed and focus state across renders. The button decides from its id and the flags which
// glyph, tooltip and colours it shows; what an action does (the hide rule, the dispatcher,
// quitting after "dismiss") is the caller's `ButtonAction`.
//
//   icon_button("photo", "", flags, action)
//
// Input: a click clears the window's keyboard focus (the press gave it to the button) and then
// runs the action; Enter or Space on the focused button, in the bubble phase and not held
// down, runs the action and stops the key event; any modifier keys are ignored.
// Built afresh on every render, UI thread.
#pragma once

#include <functional>
#include <string_view>

#include "app/src/view/buddy.h"
#include "ui/ui.h"

namespace view {

// What a button reads of the root state, read once per render by the caller.
struct ButtonFlags {
  bool recording = false;         // a recording is on
  bool recording_paused = false;  // the current recording is paused
  bool photo_busy = false;        // a photo is being taken
  bool paused = false;            // the camera is paused
  bool mirror = false;            // the picture is mirrored
  float since_start = 0;          // seconds since the program started (the buddy's clock)
  bool animations = false;        // drawings may move
};

// Carries out the action `id` (a literal, the button's id). It runs inside the listener;
// whatever it changes it must notify itself.
using ButtonAction = std::function<void(const char* id, ui::Window& window, ui::App& app)>;

// How a button looks for an id and flags.
struct IconLook {
  const char* glyph = "";    // UTF-8 of one "Segoe Fluent Icons" character
  const char* tooltip = "";  // the table's text, or the caller's label for "resolution" and "pause"
  bool toggled = false;
  bool recording_colours = false;
  float glyph_size = 17;
};
IconLook icon_look(std::string_view id, const char* label, const ButtonFlags& flags);

// `id` and `label` are literals; `label` is the tooltip of "resolution" and "pause" and is
// ignored for every other id.
ui::Div icon_button(const char* id, const char* label, const ButtonFlags& flags, const ButtonAction& action);

// Enter or Space pressed (not an auto-repeat) in the bubble phase: the keys a focused button
// or row acts on.
bool activates(const ui::KeyDownEvent& event, ui::DispatchPhase phase);

}  // namespace view
