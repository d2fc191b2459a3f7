// The main window as the "island": a borderless, always-on-top window pinned to the top
// centre of the monitor that rests as a 72 x 32 pill and grows, eased over 0.3 s, into the
// expanded card while the cursor is over it or the program asks for it.
//
// UI thread only. `IslandState` lives in the root state's `island`; the per-frame tick drives
// it (hover, collapse after leaving, `animate`, `place`), the dispatcher, the overlay tick and
// the main view's hover handler call the operations below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "platform/win32/composition.h"
#include "platform/win32/types.h"
#include "ui/geometry.h"

namespace ui {
class Window;
}

namespace island {

// Logical pixels.
using SizeF = ui::Size;

// Physical pixels; all zero means nothing applied yet.
struct PlacedRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const PlacedRect&) const = default;
};

inline constexpr SizeF kPillSize{72, 32};
inline constexpr SizeF kInitialExpandedSize{424, 350};
// Logical pixels below the work area's top.
inline constexpr float kTopOffset = 8;
// The tallest the expanded island may be (logical pixels) on a work area `work_height`
// physical pixels tall at `scale`: it starts kTopOffset below the work area's top and keeps
// the same margin above its bottom (a dock or panel).
inline float room_height(float work_height, float scale) {
  const float s = scale > 0 ? scale : 1;
  return work_height / s - 2 * kTopOffset;
}
inline constexpr float kRestingRadius = 16;
inline constexpr float kRadiusGrowth = 6;
inline constexpr base::Duration kAnimationTime = std::chrono::milliseconds(300);
// The subclass id: "TOVR", the first letter in the most significant byte.
inline constexpr uintptr_t kSubclassId = (uintptr_t{'T'} << 24) | (uintptr_t{'O'} << 16) | (uintptr_t{'V'} << 8) | 'R';

struct IslandState {
  // Builds the record as start-up does: `expanded` and `pinned` from the start mode,
  // `stay_collapsed` its opposite, everything else at rest.
  explicit IslandState(bool expanded = false, const base::Clock& clock = base::steady_clock());

  // Does nothing while hidden or when `expanded` already equals `value`; otherwise starts the
  // animation from the present size towards the new target.
  void set_expanded(bool value);
  // The cursor entered (true) or left (false) the window; nothing while hidden. A leave while
  // `stay_collapsed` clears it; otherwise entering expands and leaving records `leave_at`.
  void set_hovered(bool inside);
  // One animation step at the clock's now: eases `current_size` from `from_size` towards the
  // target (`expanded_size` or the pill) and derives `expansion`.
  void animate();

  // The clock behind every "now" here; a test puts a manual one.
  const base::Clock* clock;

  base::TimePoint animation_start;
  std::optional<base::TimePoint> leave_at;
  SizeF expanded_size = kInitialExpandedSize;
  // The host backdrop's composition objects: present together once `attach_host_backdrop`
  // succeeded, absent together otherwise.
  std::shared_ptr<win32::composition::Compositor> compositor;
  std::shared_ptr<win32::composition::DesktopWindowTarget> window_target;
  std::shared_ptr<win32::composition::SpriteVisual> backdrop_visual;
  std::shared_ptr<win32::composition::CompositionRoundedRectangleGeometry> clip_geometry;
  std::shared_ptr<win32::DispatcherQueueController> dispatcher_queue;
  SizeF from_size = kPillSize;
  PlacedRect placed;
  // 0 at rest, 1 fully grown in height; sets the corner radius.
  float expansion = 0;
  SizeF current_size = kPillSize;
  bool backdrop_tried = false;
  // The tray's "Hide Tovra" minimised the window.
  bool hidden = false;
  bool expanded;
  // Stays expanded when the cursor leaves.
  bool pinned;
  bool hovered = false;
  // Sizes change with the eased animation; when false they jump.
  bool animations_on = true;
  // Hovering does not expand until the cursor has left the window once.
  bool stay_collapsed;
  // The tick saw the window minimised.
  bool minimized = false;
};

// The main window's Win32 handle. The main window is always a native window; without a handle
// the program ends with "native island".
win32::HWND hwnd(ui::Window& window);

// Whether the cursor is over the window's rectangle (left and top inclusive); none when the
// cursor or the rectangle cannot be read.
std::optional<bool> cursor_inside(win32::HWND hwnd);

// Puts the island to rest as the pill and shows the window (restored when minimised, else
// without activating it).
void rest(IslandState& island, ui::Window& window);
void rest(IslandState& island, win32::HWND hwnd);
// Expands and pins the island and shows the window as `rest` does; the window is shown
// itself, so `minimized` is cleared with it and the next tick does not take the restore for
// one that should rest.
void reveal(IslandState& island, ui::Window& window);
void reveal(IslandState& island, win32::HWND hwnd);
// Applies `current_size` and `expansion` to the window at `scale` physical pixels per logical
// pixel: centred on the monitor, 8 logical pixels below the work area's top, corners of
// 16 + 6 * expansion logical pixels (region and backdrop clip). Does nothing when the
// rectangle and the window's real one are unchanged.
void place(IslandState& island, ui::Window& window);
void place(IslandState& island, win32::HWND hwnd, float scale);
// The one-time set-up of the translucent host backdrop behind the window's content; the
// caller sets `backdrop_tried` first. A failure prints "host backdrop unavailable: {}" once
// and leaves the window without it; a desktop without a compositing manager is no failure
// worth a line where that is ordinary (see host_words).
void attach_host_backdrop(IslandState& island, win32::HWND hwnd);
// The main window's subclass procedure: a minimise becomes a resting request, and the
// subclass removes itself when the window goes.
win32::LRESULT subclass_proc(win32::HWND hwnd, win32::UINT message, win32::WPARAM wparam, win32::LPARAM lparam,
                             win32::UINT_PTR id, win32::DWORD_PTR ref_data);

// The eased progress of an animation t (0..1 of its 0.3 s): 1 - (1 + 9t) e^(-9t), within 0..1.
float ease(float t);

}  // namespace island
