// The 16 ms loop and the pure parts of one tick pass.
//
// `spawn_tick_loop` runs on the UI thread: each pass waits 16 ms on the UI layer's timer
// after the previous pass ended (a slow pass delays the next, there is no catch-up), then
// leases the root state and calls `Tovra::tick`. The loop ends silently once the root state,
// the application or the main window is gone.
//
// While nothing can move or change on its own (the main window out of sight, no phone, no
// overlay, nothing asked for) the wait after a pass grows to the idle period: the program at
// rest then costs almost nothing. The main window being shown, exposed or restored, input
// reaching it and the tray's events end such a wait at once; the worker's status (a phone
// connecting) is read at the next idle pass.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "app/src/capture/capture_state.h"
#include "app/src/island/island.h"
#include "app/src/overlay/geometry.h"
#include "base/clock.h"
#include "ui/app.h"
#include "ui/entity.h"

namespace shell {

struct Tovra;

inline constexpr base::Duration kTickPeriod = std::chrono::milliseconds(16);
// The wait after a pass while nothing can change on its own.
inline constexpr base::Duration kIdleTickPeriod = std::chrono::seconds(1);
// The expanded island collapses once the cursor has been away longer than this.
inline constexpr base::Duration kLeaveDelay = std::chrono::milliseconds(220);

// Where a pass stands when the loop's observer is called (benchmarks measure the loop).
enum class TickPhase : uint8_t { Before, After };
using TickObserver = std::function<void(TickPhase)>;

void spawn_tick_loop(ui::App& app, ui::WindowHandle window, ui::WeakEntity<Tovra> entity,
                     TickObserver observer = {});

// The selected quality for a stream format: 0 for 1920 x 1080 at 30, 1 at 60, 2 for
// 1280 x 720 at 30; none for any other format.
std::optional<uint32_t> quality_for(const capture::StreamFormat& format);

// What the expanded island measures (logical pixels), first matching row winning: the
// settings panel's size from the work area (physical pixels) and the window's scale, the
// pairing card, the slim live card beside the overlay, the card without a phone, the full card
// (its preview shorter where the work area is short). Nothing is taller than the work area
// leaves below the island's top.
struct ExpandedSizeInputs {
  bool settings_open = false;
  int32_t work_width = 1280;
  int32_t work_height = 720;
  float scale = 1;
  bool pairing_card = false;
  bool live = false;
  bool overlay = false;
  bool phone = false;
};
ui::Size expanded_size_for(const ExpandedSizeInputs& in);

// Whether the open settings panel at `panel` (the island's rectangle, physical pixels) covers
// the overlay window at `overlay` all but for a band no wider than `band` pixels on any side.
// On a small screen the panel reaches nearly to the work area's edges, where the overlay keeps
// a margin of its own: what still shows of such an overlay is only a sliver outlining the
// panel's edge and rounded corner, so it is hidden while the panel is open.
bool covered_by_panel(const overlay::WindowRect& overlay, const island::PlacedRect& panel, int32_t band);

// What a pass saw that decides how long the loop may wait before the next one.
struct TickActivity {
  bool in_sight = true;            // the main window is shown: neither minimised nor hidden
  bool phone = false;              // a phone (or the test pattern) is the source
  bool overlay_open = false;       // the overlay window shows the camera
  bool work_pending = false;       // a settings request or queued panel actions wait for a pass
  std::optional<base::Duration> exit_in;  // until "--exit-after" quits
};

// The wait after a pass: the tick period while anything can move or change by itself, else
// the idle period, cut short for an exit that falls due earlier.
base::Duration tick_wait(const TickActivity& activity, base::Duration idle_period = kIdleTickPeriod);

}  // namespace shell
