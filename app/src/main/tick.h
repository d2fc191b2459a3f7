// The 16 ms loop and the pure parts of one tick pass.
//
// `spawn_tick_loop` runs on the UI thread: each pass waits 16 ms on the UI layer's timer
// after the previous pass ended (a slow pass delays the next, there is no catch-up), then
// leases the root state and calls `Tovra::tick`. The loop ends silently once the root state,
// the application or the main window is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "app/src/capture/capture_state.h"
#include "app/src/island/island.h"
#include "base/clock.h"
#include "ui/app.h"
#include "ui/entity.h"

namespace shell {

struct Tovra;

inline constexpr base::Duration kTickPeriod = std::chrono::milliseconds(16);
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

}  // namespace shell
