#include "app/src/main/launch.h"

#include <fmt/format.h>

#include "app/src/main/tovra.h"
#include "app/src/island/island.h"
#include "ui/elements.h"
#include "ui/window.h"

namespace shell {
namespace {

// Set on the UI thread by a failed launch, read by `main` after the application quit.
std::optional<std::string> g_failure;
// The main window once it is open; UI thread only.
std::optional<ui::WindowHandle> g_main_window;

// Carries a failed start-up out of the entity's construction, which has no error path.
struct StartFailed {
  base::Error error;
};

// The root view of a window whose start-up failed; the application is quitting.
struct Failed {
  ui::AnyElement render(ui::Window&, ui::Context<Failed>&) { return ui::into_element(ui::div()); }
};

}  // namespace

ui::Bounds launch_bounds(const std::optional<ui::Display>& primary) {
  const ui::Size size{island::kPillSize.width, island::kPillSize.height};
  if (!primary) return ui::Bounds{{0, 0}, size};
  const ui::Bounds& screen = primary->bounds;
  return ui::Bounds{{screen.origin.x + (screen.size.width - size.width) / 2, screen.origin.y + 8}, size};
}

void launch(ui::App& app, LaunchArgs args) {
  ui::WindowOptions options;
  options.bounds = launch_bounds(app.primary_display());
  options.kind = ui::WindowKind::PopUp;
  options.focus = false;
  options.show = true;
  options.movable = false;
  options.resizable = false;
  options.minimizable = false;
  options.app_id = "Tovra";
  // The island is topmost from its first placement on (start-up places it); asked for here, the
  // platform window is made topmost from the start instead of being made again on that first
  // placement, which would leave the window calls holding a handle that no longer exists.
  options.stay_on_top = true;
  // The host backdrop shows through the island's tint where a compositing manager can blend.
  options.transparent_when_composited = true;

  auto opened = app.open_window(options, [&](ui::Window& window, ui::App& a) -> ui::AnyView {
    try {
      return ui::AnyView(a.new_entity<Tovra>([&](ui::Context<Tovra>& cx) {
        auto tovra = Tovra::create(window, cx, std::move(args.link), args.test_pattern, args.system_theme, args.args);
        if (!tovra) throw StartFailed{std::move(tovra).error()};
        return std::move(*tovra);
      }));
    } catch (StartFailed& failed) {
      g_failure = failed.error.chain();
      return ui::AnyView(a.new_entity<Failed>([](ui::Context<Failed>&) { return Failed{}; }));
    }
  });
  if (!opened) g_failure = fmt::format("open Tovra: {:#}", opened.error());
  if (g_failure) {
    app.quit();
    return;
  }
  g_main_window = *opened;
}

std::optional<std::string> launch_failure() { return std::exchange(g_failure, std::nullopt); }

void close_main_window(ui::App& app) {
  if (ui::Window* window = g_main_window ? app.window(*g_main_window) : nullptr) {
    window->request_close();
  } else {
    app.quit();
  }
}

}  // namespace shell
