// Start-up: building the root state `Tovra` inside the main window's opening, and everything
// that lives as long as the program (the video worker, the tray icon, the tick loop).
//
// UI thread only. The pairing address is formatted from the `Link` before the `Link` moves
// into the worker, which owns it from then on.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/src/capture/capture_state.h"
#include "app/src/main/tovra.h"
#include "base/error.h"
#include "net/src/lib/link.h"
#include "platform/tray/tray.h"
#include "ui/app.h"
#include "ui/window.h"

namespace shell {

// The executable's icon resource, which start-up sets as the main window's icon.
inline constexpr uint16_t kAppIconResource = 1;

// The program's mark, `side` x `side`: the resting pill's dark tile with the yellow mascot,
// its straight edges on whole pixels so that it stays crisp at the tray's small sizes, and a
// faint light rim that keeps the tile apart from a dark panel. The tray shows it at each of
// `kTrayIconSides`; the icon resource holds the 32-pixel one.
tray::IconImage app_icon_image(int side = 32);
inline constexpr int kTrayIconSides[] = {16, 20, 22, 24, 32, 48};

// What start-up starts that a test replaces.
struct StartupHooks {
  // The body of the thread "tovra-video": the pipeline with the link and the test-pattern flag.
  std::function<void(net::Link link, bool test_pattern, capture::CaptureShares shares)> worker;
};

StartupHooks default_startup_hooks();

// `Tovra::create` with the hooks given. Fails with "native island", "pairing QR", "video
// worker" or "create tray icon"; by then the worker may run, and the failure's release of
// what was built joins it.
[[nodiscard]] base::Result<Tovra> start_tovra(ui::Window& window, ui::Context<Tovra>& cx, net::Link link,
                                              bool test_pattern, bool system_theme, const std::vector<std::string>& args,
                                              const StartupHooks& hooks);

// The start mode: whether the island opens expanded.
bool opens_expanded(const std::vector<std::string>& args, bool first_launch);

}  // namespace shell
