/*
 * Checks before the UI starts that an X display can be opened, and returns an error naming the
 * display when it cannot.
 */
#include <X11/Xlib.h>

#include <fmt/format.h>

#include "platform/win32/display.h"
#include "base/env.h"

namespace win32 {

base::Result<void> check_display() {
  const std::optional<std::string> platform = base::env_var("QT_QPA_PLATFORM");
  // A QT_QPA_PLATFORM not starting with xcb (e.g. wayland or offscreen) needs no X server, so the
  // check passes without connecting; unset or empty falls through to the probe.
  if (platform && !platform->empty() && platform->rfind("xcb", 0) != 0) return {};
  const std::string name = base::env_var("DISPLAY").value_or("");
  // XOpenDisplay(nullptr) reads DISPLAY itself; `name` only feeds the message.
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    return base::fail(name.empty() ? std::string("no display: DISPLAY is not set")
                                   : fmt::format("no display: cannot open display \"{}\"", name));
  }
  // The connection is only a probe and is closed at once.
  XCloseDisplay(display);
  return {};
}

}  // namespace win32
