// Input events as the element listeners receive them. Positions are window-relative logical
// pixels.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "ui/geometry.h"

namespace ui {

enum class MouseButton : uint8_t { Left, Right, Middle, Back, Forward };

struct Modifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool platform = false;  // the Windows or Command key
  bool operator==(const Modifiers&) const = default;
};

// Listeners run twice per event: first in the capture phase (outermost element first),
// then in the bubble phase (innermost first). Stopping propagation ends both.
enum class DispatchPhase : uint8_t { Capture, Bubble };

struct MouseDownEvent {
  MouseButton button = MouseButton::Left;
  Point position;
  Modifiers modifiers;
  int click_count = 1;
};

struct MouseUpEvent {
  MouseButton button = MouseButton::Left;
  Point position;
  Modifiers modifiers;
  int click_count = 1;
};

struct MouseMoveEvent {
  Point position;
  // The left button is the one the views look at; any held button is reported.
  bool left_pressed = false;
  bool any_pressed = false;
  Modifiers modifiers;
};

// A wheel turn or a touchpad scroll. Lines come from wheels (one notch is three lines,
// positive away from the user), pixels from touchpads; Shift turns a vertical wheel into a
// horizontal delta.
struct ScrollDelta {
  enum class Unit : uint8_t { Pixels, Lines };
  Unit unit = Unit::Lines;
  Point delta;

  Point pixels(float line_height) const { return unit == Unit::Pixels ? delta : delta * line_height; }
};

struct ScrollWheelEvent {
  Point position;
  ScrollDelta delta;
  Modifiers modifiers;
};

// A key by name: "enter", "space", "escape", "tab", "backspace", "delete", "up", "down",
// "left", "right", "home", "end", "pageup", "pagedown", "f1".."f12", or the lower-case
// character for printable keys ("a", "1", "/").
struct Keystroke {
  std::string key;
  Modifiers modifiers;
};

struct KeyDownEvent {
  Keystroke keystroke;
  bool is_held = false;  // an auto-repeat of a key that is held down
};

struct KeyUpEvent {
  Keystroke keystroke;
};

// A mouse-down and mouse-up on the same element.
struct ClickEvent {
  MouseDownEvent down;
  MouseUpEvent up;
};

using MouseEvent = std::variant<MouseDownEvent, MouseUpEvent, MouseMoveEvent, ScrollWheelEvent>;

}  // namespace ui
