/*
 * Checks that an X display answers before the UI opens one. A Qt platform that is set and is not
 * xcb skips the check; a named display that stays silent, or one XOpenDisplay cannot open, fails
 * with a one-line reason.
 */
#include <X11/Xlib.h>

#include <fmt/format.h>

#include "app/src/main/display.h"
#include "base/env.h"
#include "platform/win32/x11_display_probe.h"

namespace shell {

base::Result<void> check_display() {
  const std::optional<std::string> platform = base::env_var("QT_QPA_PLATFORM");
  // rfind at position 0 is a prefix test. Any "xcb" value, or an unset or empty platform, goes on
  // to the X checks.
  if (platform && !platform->empty() && platform->rfind("xcb", 0) != 0) return {};
  const std::string name = base::env_var("DISPLAY").value_or("");
  if (!name.empty() && win32::probe_x11_display(name) == win32::DisplayAnswer::Silent) {
    return base::fail("no display: " + win32::silent_display_text(name));
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    return base::fail(name.empty() ? std::string("no display: DISPLAY is not set")
                                   : fmt::format("no display: cannot open display \"{}\"", name));
  }
  XCloseDisplay(display);
  return {};
}

}  // namespace shell
