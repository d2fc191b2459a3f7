// Opening the main window: a 72 x 32 pop-up near the top of the primary display whose root
// view, the application state `Tovra`, is built inside the open call. UI thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/src/lib/link.h"
#include "ui/app.h"

namespace shell {

// What `main` hands the launch; the link is moved in once.
struct LaunchArgs {
  net::Link link;
  bool test_pattern = false;
  bool system_theme = false;
  std::vector<std::string> args;
};

// The window's bounds: 72 x 32 centred on the primary display, its top 8 logical pixels below
// the display's top; at the origin without a primary display.
ui::Bounds launch_bounds(const std::optional<ui::Display>& primary);

// Opens the main window with `Tovra::create` as its root view. A failure to open or to start
// ("open Tovra: ...", "native island", "video worker", ...) quits the application and is
// returned by the next call of `launch_failure`.
void launch(ui::App& app, LaunchArgs args);
std::optional<std::string> launch_failure();

// The close that the window manager's close button asks for, as a program end that does not
// come through the window (a termination signal): the main window's close, which stops the
// worker and quits; without a main window, the quit alone.
void close_main_window(ui::App& app);

}  // namespace shell
