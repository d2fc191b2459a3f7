// One pass of the per-frame logic. UI thread only; the worker's status record is locked once,
// for its copy, and the tray's queues are drained without waiting.
#include "app/src/main/tick.h"

#include <algorithm>
#include <cmath>
#include <memory>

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

// The hand-off requests a second start leaves on the window; a reveal acts at once. True when
// one asked for the island to rest.
bool take_handoff_requests(island::IslandState& island, ui::Window& window, win32::HWND hwnd) {
  const bool resting_requested = take_request(hwnd, kRestingProperty);
  if (take_request(hwnd, kRevealProperty)) island::reveal(island, window);
  return resting_requested;
}

// Follows the window's minimised and hidden states; false while the island is to stay as it
// is this pass (minimised, or hidden by the tray).
bool follow_window_state(island::IslandState& island, ui::Window& window, win32::HWND hwnd, bool resting_requested) {
  // While minimised nothing but the timer, status and tray runs. A resting request taken in
  // the pass that first sees the window minimised is the minimise's own (the subclass sets
  // it) and is dropped; one that comes later is a second start's, which restores the window
  // here: its own restore from outside may be refused or come late. A reveal made while
  // minimised has cleared `minimized` itself, so the restore below does not undo it.
  if (win32::IsIconic(hwnd) && resting_requested && island.minimized) {
    island.minimized = false;
    island::rest(island, window);
    return true;
  }
  if (win32::IsIconic(hwnd)) {
    island.minimized = true;
    return false;
  }
  if (island.minimized) {
    island.minimized = false;
    island::rest(island, window);
  }
  if (resting_requested) island::rest(island, window);

  // The host backdrop is tried once, when the window is first seen.
  if (!island.backdrop_tried && win32::IsWindowVisible(hwnd)) island::attach_host_backdrop(island, hwnd);

  // The tray's "Hide Tovra" minimised the window; a visible window puts it to rest.
  if (island.hidden) {
    if (!win32::IsWindowVisible(hwnd) || win32::IsIconic(hwnd)) return false;
    island::rest(island, window);
  }
  return true;
}

// Hover follows the cursor; the island collapses once the cursor has been away for longer
// than the delay.
void follow_cursor(island::IslandState& island, win32::HWND hwnd, base::TimePoint now) {
  if (const std::optional<bool> inside = island::cursor_inside(hwnd)) {
    if (!*inside && island.stay_collapsed) island.stay_collapsed = false;
    if (*inside != island.hovered) island.set_hovered(*inside);
  }
  if (!island.pinned && !island.hovered && island.leave_at) {
    const base::Duration away = std::max(base::Duration::zero(), now - *island.leave_at);
    if (away > kLeaveDelay) {
      island.set_expanded(false);
      island.leave_at.reset();
    }
  }
}

bool exit_due(const Tovra& t, base::TimePoint now) {
  if (!t.exit_after) return false;
  const base::Duration since = std::max(base::Duration::zero(), now - t.started_at);
  return since >= *t.exit_after;
}

// Copies the worker's status, under its mutex for the copy only. The quality follows a change
// of format only, and the pairing card the edges of the phone's presence. True while a phone
// is there.
bool follow_status(Tovra& t) {
  const std::optional<capture::StreamFormat> previous_format = t.status.stream_format;
  const bool had_phone = t.status.source_label.has_value();
  t.status = t.capture->status->get();

  if (t.status.stream_format && t.status.stream_format != previous_format) {
    if (auto quality = quality_for(*t.status.stream_format)) t.quality_index = *quality;
  }
  const bool has_phone = t.status.source_label.has_value();
  if (!had_phone && has_phone) t.pairing_card = false;
  if (had_phone && !has_phone) t.pairing_card = true;
  return has_phone;
}

// The expanded size for what the island shows; a change while expanded restarts the animation
// from where it is.
void follow_expanded_size(Tovra& t, ui::Window& window, win32::HWND hwnd, bool has_phone, base::TimePoint now) {
  ExpandedSizeInputs inputs;
  inputs.settings_open = t.settings_open;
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
  inputs.pairing_card = t.pairing_card;
  inputs.live = t.status.live;
  inputs.overlay = t.settings_model.borrow()->preferences.overlay;
  inputs.phone = has_phone;
  const ui::Size size = expanded_size_for(inputs);
  if (size != t.island.expanded_size) {
    t.island.expanded_size = size;
    if (t.island.expanded) {
      t.island.from_size = t.island.current_size;
      t.island.animation_start = now;
    }
  }
}

// Every pending menu event is matched against all five items; a double click on the icon with
// any button puts the island to rest.
void serve_tray(Tovra& t, ui::Window& window, win32::HWND hwnd, ui::App& app) {
  while (std::optional<tray::MenuEvent> event = tray::try_menu_event()) {
    const std::string& id = event->id;
    if (is_item(t.settings_item, id)) t.settings_requested = true;
    if (is_item(t.show_item, id)) {
      island::rest(t.island, window);
      window.activate();
    }
    if (is_item(t.hide_item, id)) {
      t.island.pinned = false;
      t.island.set_expanded(false);
      t.island.leave_at.reset();
      t.island.hovered = false;
      t.island.hidden = true;
      win32::ShowWindow(hwnd, win32::SW_MINIMIZE);
    }
    if (is_item(t.pause_item, id)) t.toggle_pause();
    if (is_item(t.quit_item, id)) {
      t.capture->stop->store(true);
      app.quit();
    }
  }
  while (std::optional<tray::IconEvent> event = tray::try_icon_event()) {
    if (event->kind == tray::IconEvent::Kind::DoubleClick) island::rest(t.island, window);
  }
}

// The loop between its passes. Each wait is numbered; a wake starts a new one at once, and the
// superseded wait's timer then finds its number stale and does nothing.
struct TickLoop : std::enable_shared_from_this<TickLoop> {
  ui::App* app = nullptr;
  ui::WindowHandle handle;
  ui::WeakEntity<Tovra> entity;
  TickObserver observer;
  uint64_t wait_number = 0;
  bool idle = false;  // the current wait is an idle one, which a wake ends

  void wait(ui::App& app, base::Duration length) {
    const uint64_t number = ++wait_number;
    app.schedule(length, [loop = shared_from_this(), number](ui::App& a) {
      if (number == loop->wait_number) loop->pass(a);
    });
  }

  // The root state goes before the application, so a wake that finds it gone touches nothing.
  void wake() {
    if (!idle || entity.expired()) return;
    idle = false;
    wait(*app, base::Duration::zero());
  }

  void pass(ui::App& app) {
    auto tovra = entity.upgrade();
    if (!tovra) return;
    ui::Window* window = app.window(handle);
    if (!window) return;
    if (observer) observer(TickPhase::Before);
    base::Duration next = kTickPeriod;
    tovra->update(app, [&](Tovra& t, ui::Context<Tovra>& cx) {
      t.tick(*window, cx);
      next = t.next_tick_wait;
    });
    if (observer) observer(TickPhase::After);
    // The next wait starts now that the pass has ended.
    idle = next > kTickPeriod;
    wait(app, next);
  }
};

}  // namespace

void spawn_tick_loop(ui::App& app, ui::WindowHandle window, ui::WeakEntity<Tovra> entity, TickObserver observer) {
  auto loop = std::make_shared<TickLoop>();
  loop->app = &app;
  loop->handle = window;
  loop->entity = std::move(entity);
  loop->observer = std::move(observer);
  // What can end an idle wait: the main window coming into sight or taking input, and the
  // tray. Both call on the UI thread.
  const std::weak_ptr<TickLoop> weak = loop;
  const auto wake = [weak] {
    if (auto l = weak.lock()) l->wake();
  };
  if (ui::Window* w = app.window(window)) w->on_activity(wake);
  tray::set_event_listener(wake);
  loop->wait(app, kTickPeriod);
}

void Tovra::tick(ui::Window& window, ui::Context<Tovra>& cx) {
  ui::App& app = cx.app();
  const base::TimePoint now = clock->now();
  const win32::HWND hwnd = island::hwnd(window);

  const bool resting_requested = take_handoff_requests(island, window, hwnd);
  const bool in_sight = follow_window_state(island, window, hwnd, resting_requested);
  if (in_sight) {
    follow_cursor(island, hwnd, now);
    island.animate();
    island::place(island, window);
  }

  if (exit_due(*this, now)) {
    capture->stop->store(true);
    app.quit();
    return;
  }

  const bool has_phone = follow_status(*this);
  tick_overlay(window, cx);
  follow_expanded_size(*this, window, hwnd, has_phone, now);
  if (status.live) {
    if (!live_since) live_since = now;
  } else {
    live_since.reset();
  }
  serve_tray(*this, window, hwnd, app);

  TickActivity activity;
  activity.in_sight = in_sight;
  activity.phone = has_phone || status.live;
  activity.overlay_open = overlay_window.has_value();
  activity.work_pending = settings_requested || !settings_model.borrow()->pending_actions.empty();
  if (exit_after) activity.exit_in = *exit_after - std::max(base::Duration::zero(), now - started_at);
  next_tick_wait = tick_wait(activity, idle_tick_period);

  cx.notify();
}

}  // namespace shell
