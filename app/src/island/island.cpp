/*
 * Drives the island window's size, position and look. `IslandState` keeps the hover and expansion
 * flags plus an animation from `from_size` towards the pill or `expanded_size`, and `animate`
 * turns elapsed clock time into `current_size` and `expansion`. `place` maps those logical values
 * to physical pixels on the window's monitor, moves the window topmost, posts a size message and
 * cuts a rounded region. Once `attach_host_backdrop` has built its composition objects, `place`
 * also sizes the backdrop visual and its clip to match. `rest` and `reveal` set the flags for the
 * two resting states and show the window, and `subclass_proc` records a minimise as a window
 * property.
 */
#include "app/src/island/island.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/diag.h"
#include "base/error.h"
#include "platform/host_words.h"
#include "platform/win32/window.h"
#include "ui/window.h"

namespace island {

namespace {

// Seconds from `from` to `to`; 0 when the clock reads earlier.
float seconds_since(base::TimePoint from, base::TimePoint to) {
  // A reading at or before the start, such as a manual clock set back, yields 0, so `animate` sees
  // t = 0 and stays at `from_size` instead of easing backwards.
  if (to <= from) return 0;
  return std::chrono::duration<float>(to - from).count();
}

// A float as a 32-bit integer, rounded (halves away from zero) or truncated, saturating; not
// a number gives 0.
int32_t saturate(double value) {
  // A NaN becomes 0, so a NaN width places a zero-wide window: x = (1920 - 0) / 2 = 960 on a
  // 1920-wide monitor.
  if (std::isnan(value)) return 0;
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  // Clamping in double before the cast keeps out-of-range results, such as a huge size times
  // scale, at the int32 limits instead of overflowing the conversion.
  return static_cast<int32_t>(std::clamp(value, kMin, kMax));
}
// std::round takes halves away from zero, so 72.5 becomes 73.
int32_t rounded(double value) { return saturate(std::round(value)); }
int32_t truncated(double value) { return saturate(std::trunc(value)); }
// Clamps sums of int32 values that were widened to int64, such as a monitor edge plus an offset or
// a size plus 1.
int32_t saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Gives 16 at rest and 22 when fully grown, so an expansion of 0.5 gives 19.
float corner_radius(float expansion) { return kRestingRadius + kRadiusGrowth * expansion; }

// Restored when minimised, otherwise shown without taking activation from anyone.
void show(win32::HWND hwnd) {
  // A minimised window needs SW_RESTORE to come back; any other window is shown without activating
  // it.
  win32::ShowWindow(hwnd, win32::IsIconic(hwnd) ? win32::SW_RESTORE : win32::SW_SHOWNOACTIVATE);
}

// The failure of one step of the backdrop set-up.
struct BackdropFailure {
  win32::HRESULT hr;
};

std::string backdrop_failure_text(win32::HRESULT hr) { return base::platform_call_text(hr, win32::error_message(hr)); }

// An HRESULT call that must also yield its object.
template <typename T>
bool made(win32::HRESULT hr, const std::shared_ptr<T>& object, BackdropFailure& failure) {
  // A failed call records its own HRESULT, and a success that still left the object null records
  // E_POINTER, so every false return carries a code for the log.
  if (win32::FAILED(hr)) {
    failure.hr = hr;
    return false;
  }
  if (!object) {
    failure.hr = win32::E_POINTER;
    return false;
  }
  return true;
}

bool succeeded(win32::HRESULT hr, BackdropFailure& failure) {
  if (win32::SUCCEEDED(hr)) return true;
  failure.hr = hr;
  return false;
}

const wchar_t* const kRestingProperty = L"Tovra.RestingRequested";

}  // namespace

// The clock is kept as a pointer and must outlive the state. When the state starts expanded,
// `current_size` is still the pill, and the first `animate` calls ease it up from there.
IslandState::IslandState(bool expanded, const base::Clock& clock)
    : clock(&clock), animation_start(clock.now()), expanded(expanded), pinned(expanded), stay_collapsed(!expanded) {}

void IslandState::set_expanded(bool value) {
  // While hidden, even a real change is ignored, which is why `rest` and `reveal` clear `hidden`
  // before calling this.
  if (hidden || expanded == value) return;
  // Snapshots the present size, possibly from mid-animation, so reversing halfway eases from where
  // the island is instead of jumping to an end.
  from_size = current_size;
  animation_start = clock->now();
  expanded = value;
}

void IslandState::set_hovered(bool inside) {
  // A hidden island ignores hover altogether and leaves even `hovered` as it was.
  if (hidden) return;
  hovered = inside;
  // In this mode an enter only updates `hovered`, and the first leave ends the mode without
  // recording `leave_at`.
  if (stay_collapsed) {
    if (!inside) stay_collapsed = false;
    return;
  }
  if (inside) {
    leave_at.reset();
    set_expanded(true);
  } else {
    // Leaving only records the time; no collapse is started here.
    leave_at = clock->now();
  }
}

float ease(float t) {
  // At t = 0.5 this gives 1 - 5.5 e^-4.5 = 0.938901. At t = 1 it gives only 0.998766, which is why
  // `animate` forces p to 1 there.
  const float p = 1.0f - (1.0f + 9.0f * t) * std::exp(-9.0f * t);
  return std::clamp(p, 0.0f, 1.0f);
}

void IslandState::animate() {
  // Elapsed time divided by 0.3 s and capped at 1, so 150 ms gives t = 0.5.
  const float t = std::min(seconds_since(animation_start, clock->now()) / std::chrono::duration<float>(kAnimationTime).count(), 1.0f);
  const float p = (!animations_on || t >= 1.0f) ? 1.0f : ease(t);
  const SizeF target = expanded ? expanded_size : kPillSize;
  // The blend is linear on each axis. Growing at p = 0.938901 gives a width of 72 + 352p = 402.49
  // and a height of 32 + 318p = 330.57.
  current_size = {from_size.width + (target.width - from_size.width) * p,
                  from_size.height + (target.height - from_size.height) * p};
  // An expanded height of the pill's own would divide by zero; the island is then as grown
  // as it gets.
  const float span = expanded_size.height - kPillSize.height;
  // Height alone decides the expansion: (330.57 - 32) / 318 = 0.938901. Collapsing at the same t
  // gives 1 - p.
  const float grown = span != 0 ? (current_size.height - kPillSize.height) / span : 1.0f;
  // A NaN from a non-number height becomes 0, and heights outside the pill-to-expanded range are
  // clamped into 0..1.
  expansion = std::isnan(grown) ? 0.0f : std::clamp(grown, 0.0f, 1.0f);
}

win32::HWND hwnd(ui::Window& window) { return win32::hwnd_from_native(window.native_handle()); }

std::optional<bool> cursor_inside(win32::HWND hwnd) {
  win32::POINT cursor{};
  win32::RECT rect{};
  if (!win32::GetCursorPos(&cursor) || !win32::GetWindowRect(hwnd, &rect)) return std::nullopt;
  return rect.left <= cursor.x && cursor.x < rect.right && rect.top <= cursor.y && cursor.y < rect.bottom;
}

void rest(IslandState& island, win32::HWND hwnd) {
  // `hidden` is cleared first because `set_expanded` ignores calls while hidden, and the collapse
  // would be lost.
  island.hidden = false;
  island.pinned = false;
  island.set_expanded(false);
  island.leave_at.reset();
  island.stay_collapsed = true;
  show(hwnd);
}

void rest(IslandState& island, ui::Window& window) { rest(island, hwnd(window)); }

void reveal(IslandState& island, win32::HWND hwnd) {
  // These flags are cleared before `set_expanded(true)` for the same reason as in `rest`.
  island.hidden = false;
  island.stay_collapsed = false;
  island.pinned = true;
  island.set_expanded(true);
  island.leave_at.reset();
  // The window is shown here, restored if it was minimised; left set, the next tick would
  // take that restore for one after a minimise and put the island back to rest.
  island.minimized = false;
  show(hwnd);
}

void reveal(IslandState& island, ui::Window& window) { reveal(island, hwnd(window)); }

void place(IslandState& island, win32::HWND hwnd, float scale) {
  win32::MONITORINFO info{};
  info.cbSize = sizeof(win32::MONITORINFO);
  const win32::HMONITOR monitor = win32::MonitorFromWindow(hwnd, win32::MONITOR_DEFAULTTONEAREST);
  // On failure nothing changes and `placed` keeps its old value, so the next call tries again.
  if (!win32::GetMonitorInfoW(monitor, &info)) return;

  const int32_t w = rounded(static_cast<double>(island.current_size.width) * scale);
  const int32_t h = rounded(static_cast<double>(island.current_size.height) * scale);
  // Centred on the whole monitor, not on the work area, so a side taskbar does not push it.
  const int64_t monitor_width = int64_t{info.rcMonitor.right} - info.rcMonitor.left;
  // Integer division truncates, so a 73-wide window on a 1920-wide monitor starts at (1920 - 73) /
  // 2 = 923. A monitor at left 1920 and 1280 wide with w = 90 gives 2515.
  const int32_t x = saturate(info.rcMonitor.left + (monitor_width - w) / 2);
  // At scale 1.5 the 8 logical pixels become 12; a top taskbar 48 tall at scale 1 puts the window
  // at 56.
  const int32_t y = saturate(int64_t{info.rcWork.top} + truncated(static_cast<double>(kTopOffset) * scale));
  const PlacedRect rect{x, y, w, h};

  // Skipping needs both the remembered rectangle and the real one to match. A window moved by
  // another program, or one whose rectangle cannot be read, is applied again.
  if (rect == island.placed) {
    win32::RECT real{};
    if (win32::GetWindowRect(hwnd, &real) && real.left == x && real.top == y &&
        int64_t{real.right} - real.left == w && int64_t{real.bottom} - real.top == h) {
      return;
    }
  }

  const float radius = corner_radius(island.expansion) * scale;
  if (island.compositor) {
    // The first failing call ends this step; the window still gets its rectangle and region.
    const win32::composition::Vector2 size{static_cast<float>(w), static_cast<float>(h)};
    if (win32::SUCCEEDED(island.backdrop_visual->put_Size(size)) &&
        win32::SUCCEEDED(island.clip_geometry->put_Size(size))) {
      island.clip_geometry->put_CornerRadius({radius, radius});
    }
  }

  win32::SetWindowPos(hwnd, win32::HWND_TOPMOST, x, y, w, h, win32::SWP_NOACTIVATE | win32::SWP_NOOWNERZORDER);
  // The message carries the physical size and is posted, so it arrives later through the queue as
  // a restored size change.
  win32::PostMessageW(hwnd, win32::WM_SIZE, win32::SIZE_RESTORED,
                      win32::MAKELPARAM(static_cast<uint32_t>(w), static_cast<uint32_t>(h)));

  // The region's ellipse is the corner diameter: 2 * 1.5 * 16 = 48 at rest, and 2 * 22 = 44 fully
  // grown at scale 1.
  const int32_t d = truncated(2.0 * scale * corner_radius(island.expansion));
  const win32::HRGN region = win32::CreateRoundRectRgn(0, 0, saturate(int64_t{w} + 1), saturate(int64_t{h} + 1), d, d);
  // After a successful SetWindowRgn the system owns the region. Only a refused region is deleted
  // here, and the window keeps its previous one.
  if (region && win32::SetWindowRgn(hwnd, region, win32::TRUE) == 0) win32::DeleteObject(region);

  // Recorded only after applying, so a later call with the same rectangle can skip all of the
  // above.
  island.placed = rect;
}

void place(IslandState& island, ui::Window& window) { place(island, hwnd(window), window.scale_factor()); }

void attach_host_backdrop(IslandState& island, win32::HWND hwnd) {
  namespace comp = win32::composition;
  island.backdrop_tried = true;

  BackdropFailure failure{win32::S_OK};
  // Objects build up in these locals and move into `island` only after every step succeeds. On any
  // failure they are released on return, so the five fields stay empty together.
  std::shared_ptr<win32::DispatcherQueueController> queue;
  std::shared_ptr<comp::Compositor> compositor;
  std::shared_ptr<comp::DesktopWindowTarget> target;
  std::shared_ptr<comp::SpriteVisual> visual;
  std::shared_ptr<comp::CompositionRoundedRectangleGeometry> geometry;

  // Runs at once and stops at the first failing step, with `failure.hr` set to that step's code.
  const auto attached = [&] {
    const win32::BOOL on = win32::TRUE;
    if (!succeeded(win32::DwmSetWindowAttribute(hwnd, win32::DWMWA_USE_HOSTBACKDROPBRUSH, &on, sizeof on), failure)) {
      return false;
    }
    // The compositor works without a queue of its own on this thread; a failure here is no
    // reason to give up the backdrop.
    const win32::DispatcherQueueOptions options{12, win32::DQTYPE_THREAD_CURRENT, win32::DQTAT_COM_STA};
    if (win32::FAILED(win32::CreateDispatcherQueueController(options, &queue))) queue.reset();

    if (!made(comp::Compositor::ActivateInstance(&compositor), compositor, failure)) return false;
    if (!made(compositor->CreateDesktopWindowTarget(hwnd, win32::FALSE, &target), target, failure)) return false;
    if (!made(compositor->CreateSpriteVisual(&visual), visual, failure)) return false;
    std::shared_ptr<comp::CompositionBackdropBrush> brush;
    if (!made(compositor->CreateHostBackdropBrush(&brush), brush, failure)) return false;
    if (!succeeded(visual->put_Brush(brush), failure)) return false;
    if (!made(compositor->CreateRoundedRectangleGeometry(&geometry), geometry, failure)) return false;
    std::shared_ptr<comp::CompositionGeometricClip> clip;
    if (!made(compositor->CreateGeometricClipWithGeometry(geometry, &clip), clip, failure)) return false;
    if (!succeeded(visual->put_Clip(clip), failure)) return false;
    return succeeded(target->put_Root(visual), failure);
  }();

  if (attached) {
    island.compositor = std::move(compositor);
    island.window_target = std::move(target);
    island.backdrop_visual = std::move(visual);
    island.clip_geometry = std::move(geometry);
    island.dispatcher_queue = std::move(queue);
  } else if (!(host_words::kQuietWithoutCompositor && failure.hr == win32::DWM_E_COMPOSITIONDISABLED)) {
    base::diagf("host backdrop unavailable: {}", backdrop_failure_text(failure.hr));
  }
  // The next placement sizes the new visual and clip.
  island.placed = {};
}

win32::LRESULT subclass_proc(win32::HWND hwnd, win32::UINT message, win32::WPARAM wparam, win32::LPARAM lparam,
                             win32::UINT_PTR id, win32::DWORD_PTR) {
  if (message == win32::WM_SIZE && wparam == win32::SIZE_MINIMIZED) {
    // Only a minimise sets the property, to a handle-sized 1; other WM_SIZE kinds pass through
    // untouched.
    win32::SetPropW(hwnd, kRestingProperty, reinterpret_cast<win32::HANDLE>(1));
  } else if (message == win32::WM_NCDESTROY) {
    // WM_NCDESTROY is the last message a window receives, so the subclass is removed with its own
    // id before the window goes.
    win32::RemoveWindowSubclass(hwnd, subclass_proc, id);
  }
  // Every message, including the two handled above, still goes on to the next procedure in the
  // chain.
  return win32::DefSubclassProc(hwnd, message, wparam, lparam);
}

}  // namespace island
