// `Tovra::tick_overlay`: every 16 ms tick serves a settings request at once; at most every
// 33 ms the rest keeps the settings panel and the overlay window in step with the
// preferences and the video status.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <string>

#include "app/src/main/tick_overlay.h"
#include "app/src/main/tovra.h"
#include "app/src/overlay/geometry.h"
#include "app/src/overlay/overlay.h"
#include "app/src/settings/apply.h"
#include "platform/win32/window.h"
#include "ui/window.h"

namespace shell {

namespace {

constexpr base::Duration kOverlayPeriod = std::chrono::nanoseconds(33'000'000);
constexpr ui::Size kProvisionalOverlaySize{128, 128};
// The settings panel's bounds, logical pixels, and the room kept around it.
constexpr float kPanelInset = 16;
constexpr float kMinPanelWidth = 320, kMaxPanelWidth = 760;
constexpr float kMinPanelHeight = 280, kMaxPanelHeight = 520;

win32::HWND hwnd_of(const ui::Window& window) { return win32::hwnd_from_native(window.native_handle()); }

// The work area of the monitor nearest to the window, or none when it cannot be read.
std::optional<settings::WorkArea> monitor_work_area(win32::HWND window) {
  win32::HMONITOR monitor = win32::MonitorFromWindow(window, win32::MONITOR_DEFAULTTONEAREST);
  win32::MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!win32::GetMonitorInfoW(monitor, &info)) return std::nullopt;
  return settings::WorkArea{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
}

ui::Size panel_size(const settings::WorkArea& area, float scale) {
  float width = static_cast<float>(area.right - area.left) / scale - kPanelInset;
  float height = static_cast<float>(area.bottom - area.top) / scale - kPanelInset;
  return {std::clamp(width, kMinPanelWidth, kMaxPanelWidth), std::clamp(height, kMinPanelHeight, kMaxPanelHeight)};
}

// What the steps after the model's borrow need from it.
struct ModelSnapshot {
  settings::Placement placement;
  bool overlay = false;
  bool motion = false;
  bool running = false;
  bool changed = false;
  std::deque<std::string> actions;
};

// Carries an overlay drag on from the cursor's travel since the press; a released button ends
// it and hands the placement over for saving.
void continue_drag(overlay::Overlay& view, float W, float H) {
  win32::POINT cursor{};
  if (!win32::GetCursorPos(&cursor)) return;
  const overlay::OverlayDrag& drag = *view.drag;
  view.placement = drag.start_placement;
  int64_t dx = int64_t{cursor.x} - drag.start_cursor.x;
  int64_t dy = int64_t{cursor.y} - drag.start_cursor.y;
  // A press that wanders by less than 3 pixels is a click, not a drag.
  if (std::llabs(dx) + std::llabs(dy) >= 3) {
    auto clamp32 = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    if (drag.edge_x == 0 && drag.edge_y == 0)
      view.placement = overlay::moved(drag.start_placement, W, H, clamp32(dx), clamp32(dy));
    else
      view.placement =
          overlay::resized(drag.start_placement, W, H, clamp32(dx), clamp32(dy), drag.edge_x, drag.edge_y);
  }
  if ((win32::GetAsyncKeyState(win32::VK_LBUTTON) & 0x8000) == 0) {
    *view.placement_cell = view.placement;
    view.drag.reset();
  }
}

// Opens the overlay window at the placement; a failure turns the overlay off in memory.
void open_overlay(Tovra& root, const settings::WorkArea& area, const settings::Placement& placement, ui::App& app) {
  ui::WindowOptions options;
  options.bounds = ui::Bounds{{0, 0}, kProvisionalOverlaySize};
  options.title = overlay::kOverlayTitle;
  options.kind = ui::WindowKind::PopUp;
  options.focus = false;
  options.activates = false;
  options.stay_on_top = true;
  options.movable = false;
  options.resizable = false;
  options.minimizable = false;

  std::optional<ui::Entity<overlay::Overlay>> view;
  base::Result<ui::WindowHandle> opened =
      app.open_window(options, [&](ui::Window& window, ui::App& window_app) -> ui::AnyView {
        win32::HWND hwnd = hwnd_of(window);
        // An undecorated pop-up without a taskbar button that clicks never activate.
        win32::LONG_PTR style = win32::GetWindowLongPtrW(hwnd, win32::GWL_STYLE);
        win32::SetWindowLongPtrW(hwnd, win32::GWL_STYLE, (style & ~(win32::WS_CAPTION | win32::WS_THICKFRAME)) | win32::WS_POPUP);
        win32::LONG_PTR ex_style = win32::GetWindowLongPtrW(hwnd, win32::GWL_EXSTYLE);
        win32::SetWindowLongPtrW(hwnd, win32::GWL_EXSTYLE,
                                 (ex_style & ~win32::WS_EX_APPWINDOW) | win32::WS_EX_NOACTIVATE | win32::WS_EX_TOOLWINDOW);
        win32::SetWindowTextW(hwnd, win32::to_wide(overlay::kOverlayTitle).c_str());
        ui::Entity<overlay::Overlay> entity = window_app.new_entity<overlay::Overlay>([&](ui::Context<overlay::Overlay>&) {
          overlay::Overlay state;
          state.work_area = area;
          state.placement_cell = root.placement_cell;
          state.placement = placement;
          return state;
        });
        entity.update(window_app, [&](overlay::Overlay& state, ui::Context<overlay::Overlay>&) { overlay::place(state, window); });
        view = entity;
        return entity;
      });
  if (opened && view) {
    root.overlay_window = overlay::OverlayWindow{*opened, *view};
    return;
  }
  auto model = root.settings_model.borrow();
  overlay_unavailable(*model, opened ? base::Error("no overlay view") : opened.error());
}

// Placing the overlay puts it on top of the topmost windows, and on a small screen the open
// settings panel fills most of it: the island goes back on top so that none of the panel's
// controls lies under the overlay.
void keep_above_overlay(win32::HWND island) {
  win32::SetWindowPos(island, win32::HWND_TOPMOST, 0, 0, 0, 0,
                      win32::SWP_NOMOVE | win32::SWP_NOSIZE | win32::SWP_NOACTIVATE | win32::SWP_NOOWNERZORDER);
}

// Hides the overlay while the open panel covers it but for a sliver, and shows it again once
// the panel closes or leaves more of it in sight. Window calls only when that changes.
void follow_panel(Tovra& root, ui::App& app, const settings::WorkArea& area) {
  if (!root.overlay_window) return;
  ui::Window* window = app.window(root.overlay_window->window);
  if (!window) return;
  const float S = static_cast<float>(std::min(area.right - area.left, area.bottom - area.top));
  const auto band = static_cast<int32_t>(std::ceil(overlay::kMarginFraction * S));
  const bool under = root.settings_open && !root.island.hidden && !root.island.minimized &&
                     covered_by_panel(root.overlay_window->view.read(app).placed, root.island.placed, band);
  if (under == root.overlay_window->under_panel) return;
  root.overlay_window->under_panel = under;
  win32::ShowWindow(hwnd_of(*window), under ? win32::SW_HIDE : win32::SW_SHOWNOACTIVATE);
}

}  // namespace

void overlay_unavailable(settings::SettingsModel& model, const base::Error& error) {
  model.error_text = "Overlay unavailable · " + error.text();
  model.preferences.overlay = false;
  model.overlay_held_off = true;
}

void Tovra::tick_overlay(ui::Window& window, ui::Context<Tovra>& cx) {
  ui::App& app = cx.app();
  win32::HWND main_window = island::hwnd(window);

  // A settings request is served on the very next tick.
  if (settings_requested) {
    settings_requested = false;
    settings_open = true;
    island::reveal(island, window);
    island.pinned = true;
    win32::SetForegroundWindow(main_window);
    window.focus(settings_focus);
  }

  // The rest runs at most every 33 ms.
  base::TimePoint now = clock->now();
  if (now - overlay_ticked_at < kOverlayPeriod) return;
  overlay_ticked_at = now;

  // Measured on every run: the window may have moved to another monitor.
  std::optional<settings::WorkArea> measured = monitor_work_area(main_window);
  settings::WorkArea area = measured.value_or(settings::kFallbackWorkArea);

  // The model is borrowed for this copy only: the dispatcher below borrows it again.
  ModelSnapshot snapshot;
  {
    auto model = settings_model.borrow();
    bool running = status.live && !capture->paused->load();
    bool phone = status.source_label.has_value();
    bool recording = capture->capture->recording.load();
    bool mirror = capture->mirror->load();
    if (std::optional<settings::Placement> handed_over = std::exchange(*placement_cell, std::nullopt)) {
      model->preferences.placement = *handed_over;
      settings::save_preferences(*model);
      snapshot.changed = true;
    } else {
      snapshot.changed = model->cached_running != running || model->cached_phone != phone ||
                         model->cached_recording != recording || model->cached_mirror != mirror ||
                         model->cached_quality != quality_index || model->cached_work_area != area;
    }
    model->cached_running = running;
    model->cached_phone = phone;
    model->cached_recording = recording;
    model->cached_mirror = mirror;
    model->cached_quality = quality_index;
    model->cached_work_area = area;
    snapshot.placement = model->preferences.placement;
    snapshot.overlay = model->preferences.overlay;
    snapshot.motion = model->preferences.motion;
    snapshot.running = running;
    snapshot.actions.swap(model->pending_actions);
  }

  animate = system_animations && snapshot.motion;
  island.animations_on = animate;

  // The panel's actions, queued since the last run.
  for (const std::string& id : snapshot.actions) {
    if (id == "pairing") {
      settings_open = false;
      pairing_card = true;
      island::reveal(island, window);
      island.set_expanded(true);
      island.leave_at.reset();
    } else {
      dispatch(id);
    }
  }

  // The panel renders again only when its size or what it shows changed.
  ui::Size size = panel_size(area, window.scale_factor());
  settings_view.update(app, [&](settings::Settings& view, ui::Context<settings::Settings>& settings_cx) {
    bool resized = view.panel_size.width != size.width || view.panel_size.height != size.height;
    view.panel_size = size;
    if (resized || snapshot.changed) settings_cx.notify();
  });

  // The overlay window exists while the overlay is on and the camera runs.
  bool wanted = snapshot.overlay && snapshot.running;
  if (!wanted) {
    if (overlay_window) {
      app.close_window(overlay_window->window);
      overlay_window.reset();
    }
    return;
  }
  ui::Window* overlay_ui = overlay_window ? app.window(overlay_window->window) : nullptr;
  if (!overlay_ui) {
    overlay_window.reset();
    open_overlay(*this, area, snapshot.placement, app);
    if (settings_open) keep_above_overlay(main_window);
    follow_panel(*this, app, area);
    return;
  }
  float W = static_cast<float>(area.right - area.left);
  float H = static_cast<float>(area.bottom - area.top);
  bool moved = false;
  overlay_window->view.update(app, [&](overlay::Overlay& view, ui::Context<overlay::Overlay>& overlay_cx) {
    view.work_area = area;
    if (!view.drag)
      view.placement = snapshot.placement;
    else
      continue_drag(view, W, H);
    const overlay::WindowRect before = view.placed;
    overlay::place(view, *overlay_ui);
    moved = view.placed != before;
    overlay_cx.notify();
  });
  if (moved && settings_open) keep_above_overlay(main_window);
  follow_panel(*this, app, area);
}

}  // namespace shell
