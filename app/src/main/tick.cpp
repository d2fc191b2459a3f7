// One pass of the per-frame logic. UI thread only; the worker's status record is locked once,
// for its copy, and the tray's queues are drained without waiting.
#include "app/src/main/tick.h"

#include <algorithm>
#include <cmath>

#include "app/src/main/handoff.h"
#include "app/src/main/tovra.h"
#include "platform/tray/tray.h"
#include "platform/win32/window.h"

namespace shell {
namespace {

// The work area's size when the monitor cannot be read.
constexpr int32_t kFallbackWorkWidth = 1280;
constexpr int32_t kFallbackWorkHeight = 720;

// Removes a hand-off property; present when it held anything but 0 and -1.
bool take_request(win32::HWND hwnd, std::string_view name) {
  const win32::HANDLE value = win32::RemovePropW(hwnd, win32::to_wide(name).c_str());
  const auto v = reinterpret_cast<intptr_t>(value);
  return v != 0 && v != -1;
}

bool is_item(const std::shared_ptr<tray::MenuItem>& item, const std::string& id) { return item && item->id() == id; }

void tick_pass(ui::App& app, ui::WindowHandle handle, ui::WeakEntity<Tovra> entity, TickObserver observer) {
  auto tovra = entity.upgrade();
  if (!tovra) return;
  ui::Window* window = app.window(handle);
  if (!window) return;
  if (observer) observer(TickPhase::Before);
  tovra->update(app, [&](Tovra& t, ui::Context<Tovra>& cx) { t.tick(*window, cx); });
  if (observer) observer(TickPhase::After);
  // The next wait starts now that the pass has ended.
  app.schedule(kTickPeriod, [handle, entity = std::move(entity), observer = std::move(observer)](ui::App& a) {
    tick_pass(a, handle, entity, observer);
  });
}

}  // namespace

void spawn_tick_loop(ui::App& app, ui::WindowHandle window, ui::WeakEntity<Tovra> entity, TickObserver observer) {
  app.schedule(kTickPeriod, [window, entity = std::move(entity), observer = std::move(observer)](ui::App& a) {
    tick_pass(a, window, entity, observer);
  });
}

void Tovra::tick(ui::Window& window, ui::Context<Tovra>& cx) {
  ui::App& app = cx.app();
  const base::TimePoint now = clock->now();

  // 1-3: the hand-off requests; a reveal acts at once.
  const win32::HWND hwnd = island::hwnd(window);
  const bool resting_requested = take_request(hwnd, kRestingProperty);
  if (take_request(hwnd, kRevealProperty)) island::reveal(island, window);

  bool animate_and_place = true;
  // 4: while minimised nothing but the timer, status and tray runs. A resting request taken in
  // the pass that first sees the window minimised is the minimise's own (the subclass sets
  // it) and is dropped; one that comes later is a second start's, which restores the window
  // here: its own restore from outside may be refused or come late. A reveal made while
  // minimised has cleared `minimized` itself, so the restore below does not undo it.
  if (win32::IsIconic(hwnd) && resting_requested && island.minimized) {
    island.minimized = false;
    island::rest(island, window);
  } else if (win32::IsIconic(hwnd)) {
    island.minimized = true;
    animate_and_place = false;
  } else {
    if (island.minimized) {
      island.minimized = false;
      island::rest(island, window);
    }
    if (resting_requested) island::rest(island, window);

    // 5: the host backdrop, tried once.
    if (!island.backdrop_tried && win32::IsWindowVisible(hwnd)) island::attach_host_backdrop(island, hwnd);

    // 6: the tray's "hide tovra" minimised the window; a visible window puts it to rest.
    if (island.hidden) {
      if (win32::IsWindowVisible(hwnd) && !win32::IsIconic(hwnd)) {
        island::rest(island, window);
      } else {
        animate_and_place = false;
      }
    }
  }

  if (animate_and_place) {
    // 7: hover.
    if (const std::optional<bool> inside = island::cursor_inside(hwnd)) {
      if (!*inside && island.stay_collapsed) island.stay_collapsed = false;
      if (*inside != island.hovered) island.set_hovered(*inside);
    }
    // 8: collapse once the cursor has been away for longer than the delay.
    if (!island.pinned && !island.hovered && island.leave_at) {
      const base::Duration away = std::max(base::Duration::zero(), now - *island.leave_at);
      if (away > kLeaveDelay) {
        island.set_expanded(false);
        island.leave_at.reset();
      }
    }
    // 9: animate and place.
    island.animate();
    island::place(island, window);
  }

  // 10: the exit timer ends the pass.
  if (exit_after) {
    const base::Duration since = std::max(base::Duration::zero(), now - started_at);
    if (since >= *exit_after) {
      capture->stop->store(true);
      app.quit();
      return;
    }
  }

  // 11: the status copy, under the worker's mutex for the copy only.
  const std::optional<capture::StreamFormat> previous_format = status.stream_format;
  const bool had_phone = status.source_label.has_value();
  status = capture->status->get();

  // 12: quality follows a change of format only.
  if (status.stream_format && status.stream_format != previous_format) {
    if (auto quality = quality_for(*status.stream_format)) quality_index = *quality;
  }
  // 13: the pairing card follows the edges of the phone's presence.
  const bool has_phone = status.source_label.has_value();
  if (!had_phone && has_phone) pairing_card = false;
  if (had_phone && !has_phone) pairing_card = true;

  // 14.
  tick_overlay(window, cx);

  // 15: the expanded size; a change while expanded restarts the animation from where it is.
  ExpandedSizeInputs inputs;
  inputs.settings_open = settings_open;
  if (settings_open) {
    inputs.scale = window.scale_factor();
    win32::MONITORINFO info{};
    info.cbSize = sizeof info;
    if (win32::GetMonitorInfoW(win32::MonitorFromWindow(hwnd, win32::MONITOR_DEFAULTTONEAREST), &info)) {
      inputs.work_width = info.rcWork.right - info.rcWork.left;
      inputs.work_height = info.rcWork.bottom - info.rcWork.top;
    } else {
      inputs.work_width = kFallbackWorkWidth;
      inputs.work_height = kFallbackWorkHeight;
    }
  }
  inputs.pairing_card = pairing_card;
  inputs.live = status.live;
  inputs.overlay = settings_model.borrow()->preferences.overlay;
  inputs.phone = has_phone;
  const ui::Size size = expanded_size_for(inputs);
  if (size != island.expanded_size) {
    island.expanded_size = size;
    if (island.expanded) {
      island.from_size = island.current_size;
      island.animation_start = now;
    }
  }

  // 16.
  if (status.live) {
    if (!live_since) live_since = now;
  } else {
    live_since.reset();
  }

  // 17: every pending menu event is matched against all five items.
  while (std::optional<tray::MenuEvent> event = tray::try_menu_event()) {
    const std::string& id = event->id;
    if (is_item(settings_item, id)) settings_requested = true;
    if (is_item(show_item, id)) island::rest(island, window);
    if (is_item(hide_item, id)) {
      island.pinned = false;
      island.set_expanded(false);
      island.leave_at.reset();
      island.hovered = false;
      island.hidden = true;
      win32::ShowWindow(hwnd, win32::SW_MINIMIZE);
    }
    if (is_item(pause_item, id)) toggle_pause();
    if (is_item(quit_item, id)) {
      capture->stop->store(true);
      app.quit();
    }
  }
  // 18: a double click with any button puts the island to rest.
  while (std::optional<tray::IconEvent> event = tray::try_icon_event()) {
    if (event->kind == tray::IconEvent::Kind::DoubleClick) island::rest(island, window);
  }

  // 19.
  cx.notify();
}

}  // namespace shell
