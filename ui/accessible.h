// What assistive technology (a screen reader) learns of the custom-painted controls: the
// elements that carry an `Accessible` form a tree of their own each frame, which the Qt
// backend offers through Qt's accessibility layer. Qt-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ui/entity.h"
#include "ui/geometry.h"

namespace ui {

enum class AccessibleRole : uint8_t {
  Button,  // acts when pressed (a toolbar button, an action row)
  Switch,  // on or off
  Choice,  // one segment of a choice; checked when it is the one chosen
  Tab,     // an item that shows a page; selected when its page shows
  Slider,
  Status,  // a text that says what the program is doing; read out when it changes
  Notice,  // a passing message (saved, failed); read out when it appears
};

struct Accessible {
  AccessibleRole role = AccessibleRole::Button;
  // Empty: the texts painted inside the element, in reading order.
  std::string name;
  std::string description;
  std::optional<bool> checked;
  bool selected = false;
  bool disabled = false;
  // A slider's value and range.
  float value = 0;
  float minimum = 0;
  float maximum = 0;
};

// One element of the frame's accessible tree.
struct AccessibleNode {
  Accessible info;
  std::string id;  // the element's global id
  Bounds bounds;   // window coordinates, logical pixels
  std::optional<FocusHandle::Id> focus;
  int parent = -1;  // index of the enclosing node
  bool named_by_texts = false;
};

}  // namespace ui
