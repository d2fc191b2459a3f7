/*
 * Keeps scripted windows in a map by handle and answers each WindowSystem call from that state,
 * recording every change it makes in `calls`. Posted messages wait in a queue until deliver_posted
 * runs them. Destruction and minimising run messages through the window procedure. Failure
 * switches and result fields set by the test make chosen calls fail. The constructor installs the
 * object as the window system and the destructor removes it, so one instance serves a test from
 * start to end.
 */
#include "platform/win32/testing/scripted_window_system.h"

#include <algorithm>
#include <stdexcept>

namespace win32::testing {

ScriptedWindowSystem::ScriptedWindowSystem() {
  // Monitor 0 by default: 1920 x 1080, work area ending at 1040, primary.
  monitors.push_back({RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}, true});
  stand_in::set_window_system(this);
}

ScriptedWindowSystem::~ScriptedWindowSystem() {
  // Each window still present goes through forget_window before the backend uninstalls itself.
  for (auto& [hwnd, w] : windows_) forget_window(hwnd);
  stand_in::set_window_system(nullptr);
}

HWND ScriptedWindowSystem::add_window(ScriptedWindow window, HWND hwnd) {
  // Generated handles step by 0x10 from 0x1000, so the first is 0x1010 and the next 0x1020. A
  // passed handle is used as given and replaces any window already stored under it.
  if (!hwnd) hwnd = reinterpret_cast<HWND>(next_handle_ += 0x10);
  windows_[hwnd] = std::move(window);
  return hwnd;
}

ScriptedWindow& ScriptedWindowSystem::window(HWND hwnd) {
  ScriptedWindow* w = find(hwnd);
  // Unlike find, an unknown handle is a test error here, not an answer of nullptr.
  if (!w) throw std::out_of_range("no scripted window with that handle");
  return *w;
}

ScriptedWindow* ScriptedWindowSystem::find(HWND hwnd) {
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? nullptr : &it->second;
}

void ScriptedWindowSystem::destroy_window(HWND hwnd) {
  // An unknown handle is ignored, so destroying twice does nothing. WM_NCDESTROY runs while the
  // window still exists, and only then is it forgotten and erased.
  if (!find(hwnd)) return;
  run_window_procedure(hwnd, WM_NCDESTROY, 0, 0);
  forget_window(hwnd);
  windows_.erase(hwnd);
}

void ScriptedWindowSystem::minimize_from_outside(HWND hwnd) {
  ScriptedWindow& w = window(hwnd);
  w.iconic = true;
  // Unlike show_window, this sends WM_SIZE even when the window was already iconic, but only to
  // windows of this process.
  if (w.own) run_window_procedure(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
}

void ScriptedWindowSystem::deliver_posted() {
  std::vector<PostedMessage> queue;
  // Swapping first means messages posted during delivery wait for the next call. Messages for
  // windows destroyed in between are dropped.
  queue.swap(queue_);
  for (const PostedMessage& m : queue) {
    if (find(m.hwnd)) run_window_procedure(m.hwnd, m.message, m.wparam, m.lparam);
  }
}

size_t ScriptedWindowSystem::calls_named(std::string_view name) const {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const WindowCall& c) { return c.name == name; }));
}

HWND ScriptedWindowSystem::find_window(const std::optional<std::string>& class_name,
                                       const std::optional<std::string>& title) {
  // Windows are visited in handle order, so the lowest matching handle wins. An absent filter
  // matches any value.
  for (auto& [hwnd, w] : windows_) {
    if (w.other_user) continue;
    if (class_name && w.class_name != *class_name) continue;
    if (title && w.title != *title) continue;
    return hwnd;
  }
  return nullptr;
}

bool ScriptedWindowSystem::is_window(HWND hwnd) { return find(hwnd) != nullptr; }

bool ScriptedWindowSystem::set_prop(HWND hwnd, const std::string& name, int32_t value) {
  ScriptedWindow* w = find(hwnd);
  if (!w) return false;
  w->props[name] = value;
  // Recorded only when the window exists; reading or removing a property is never recorded.
  record("SetPropW", hwnd);
  return true;
}

std::optional<int32_t> ScriptedWindowSystem::get_prop(HWND hwnd, const std::string& name) {
  ScriptedWindow* w = find(hwnd);
  if (!w) return std::nullopt;
  auto it = w->props.find(name);
  if (it == w->props.end()) return std::nullopt;
  return it->second;
}

std::optional<int32_t> ScriptedWindowSystem::remove_prop(HWND hwnd, const std::string& name) {
  ScriptedWindow* w = find(hwnd);
  if (!w) return std::nullopt;
  auto it = w->props.find(name);
  if (it == w->props.end()) return std::nullopt;
  // The removed value is returned, so a second removal of the same name gives nullopt.
  const int32_t v = it->second;
  w->props.erase(it);
  return v;
}

// Returns the visibility before the call, or nullopt for an unknown handle. Every command is kept
// in show_commands, whatever its effect.
std::optional<bool> ScriptedWindowSystem::show_window(HWND hwnd, int command) {
  ScriptedWindow* w = find(hwnd);
  if (!w) return std::nullopt;
  record("ShowWindow", hwnd);
  w->show_commands.push_back(command);
  const bool was = w->visible;
  switch (command) {
    case SW_HIDE:
      w->visible = false;
      break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE:
      w->visible = true;
      // WM_SIZE is sent only on the change to iconic, not when the window is minimised again.
      if (!w->iconic) {
        w->iconic = true;
        if (w->own) run_window_procedure(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
      }
      break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
      w->visible = true;
      w->iconic = false;
      w->foreground = true;
      break;
    case SW_SHOWNOACTIVATE:
      w->visible = true;
      w->iconic = false;
      break;
    // Any command not listed above only makes the window visible.
    default:  // SW_SHOW, SW_SHOWNA
      w->visible = true;
      break;
  }
  return was;
}

bool ScriptedWindowSystem::is_iconic(HWND hwnd) {
  ScriptedWindow* w = find(hwnd);
  return w && w->iconic;
}

bool ScriptedWindowSystem::is_visible(HWND hwnd) {
  ScriptedWindow* w = find(hwnd);
  return w && w->visible;
}

bool ScriptedWindowSystem::set_foreground(HWND hwnd) {
  ScriptedWindow* w = find(hwnd);
  if (!w) return false;
  record("SetForegroundWindow", hwnd);
  // Only one window holds the foreground flag after this call.
  for (auto& [h, other] : windows_) other.foreground = false;
  w->foreground = true;
  return true;
}

bool ScriptedWindowSystem::set_title(HWND hwnd, const std::string& title) {
  ScriptedWindow* w = find(hwnd);
  if (!w) return false;
  record("SetWindowTextW", hwnd);
  w->title = title;
  return true;
}

std::optional<RECT> ScriptedWindowSystem::window_rect(HWND hwnd) {
  ScriptedWindow* w = find(hwnd);
  // With window_rect_fails set, every window fails, known or not.
  if (!w || window_rect_fails) return std::nullopt;
  return w->rect;
}

bool ScriptedWindowSystem::set_window_pos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
  ScriptedWindow* w = find(hwnd);
  if (!w) return false;
  record("SetWindowPos", hwnd);
  // A move keeps the size: {0, 0, 72, 32} moved to (924, 8) becomes {924, 8, 996, 40}.
  if (!(flags & SWP_NOMOVE)) {
    const LONG width = w->rect.right - w->rect.left;
    const LONG height = w->rect.bottom - w->rect.top;
    w->rect = RECT{x, y, x + width, y + height};
  }
  if (!(flags & SWP_NOSIZE)) {
    // A resize keeps the left and top edges (after any move) and clamps negative sizes to zero.
    w->rect.right = w->rect.left + std::max(cx, 0);
    w->rect.bottom = w->rect.top + std::max(cy, 0);
  }
  if (!(flags & SWP_NOZORDER)) {
    if (insert_after == HWND_TOPMOST) {
      w->topmost = true;
      // Moving the handle to the end keeps it listed once, as the latest on top.
      std::erase(topmost_order, hwnd);
      topmost_order.push_back(hwnd);
    }
    // Leaving the topmost band clears the flag but keeps the handle in topmost_order.
    if (insert_after == HWND_NOTOPMOST) w->topmost = false;
  }
  if (flags & SWP_SHOWWINDOW) w->visible = true;
  if (flags & SWP_HIDEWINDOW) w->visible = false;
  // Activation takes the foreground only for a window that is visible after the flags above.
  if (!(flags & SWP_NOACTIVATE) && w->visible) w->foreground = true;
  return true;
}

HMONITOR ScriptedWindowSystem::monitor_from_window(HWND hwnd, DWORD flags) {
  ScriptedWindow* w = find(hwnd);
  // An unknown window gets monitor 0 (handle 1) unless the caller asked for no default or there
  // are no monitors.
  if (!w) {
    if (flags == MONITOR_DEFAULTTONULL || monitors.empty()) return nullptr;
    return reinterpret_cast<HMONITOR>(uintptr_t{1});
  }
  if (w->monitor < 0 || static_cast<size_t>(w->monitor) >= monitors.size()) return nullptr;
  // A monitor handle is its index plus one, so index 0 is handle 1 and never null.
  return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(w->monitor) + 1);
}

std::optional<MONITORINFO> ScriptedWindowSystem::monitor_info(HMONITOR monitor) {
  // Handle 0 and handles past the list both fail, as does the monitor_info_fails switch.
  const auto index = reinterpret_cast<uintptr_t>(monitor);
  if (monitor_info_fails || index == 0 || index > monitors.size()) return std::nullopt;
  const ScriptedMonitor& m = monitors[index - 1];
  MONITORINFO info{};
  info.cbSize = sizeof(MONITORINFO);
  info.rcMonitor = m.monitor;
  info.rcWork = m.work;
  info.dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
  return info;
}

std::optional<POINT> ScriptedWindowSystem::cursor_pos() { return cursor; }

bool ScriptedWindowSystem::button_down(int virtual_key) {
  switch (virtual_key) {
    case VK_LBUTTON:
      return left_button;
    case VK_RBUTTON:
      return right_button;
    case VK_MBUTTON:
      return middle_button;
    default:
      // Any other key is reported as up.
      return false;
  }
}

std::optional<LONG_PTR> ScriptedWindowSystem::window_long(HWND hwnd, int index) {
  ScriptedWindow* w = find(hwnd);
  if (!w) return std::nullopt;
  // Every index other than GWL_STYLE reads the extended style.
  return index == GWL_STYLE ? w->style : w->ex_style;
}

std::optional<LONG_PTR> ScriptedWindowSystem::set_window_long(HWND hwnd, int index, LONG_PTR value) {
  ScriptedWindow* w = find(hwnd);
  if (!w) return std::nullopt;
  record("SetWindowLongPtrW", hwnd);
  LONG_PTR& slot = index == GWL_STYLE ? w->style : w->ex_style;
  const LONG_PTR previous = slot;
  slot = value;
  return previous;
}

bool ScriptedWindowSystem::is_own_window(HWND hwnd) {
  ScriptedWindow* w = find(hwnd);
  return w && w->own;
}

bool ScriptedWindowSystem::post_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  ScriptedWindow* w = find(hwnd);
  // Posting to another process's window fails and is not recorded. Accepted messages go both into
  // `posted`, which is kept, and into the queue, which deliver_posted empties.
  if (!w || !w->own) return false;
  record("PostMessageW", hwnd);
  posted.push_back({hwnd, message, wparam, lparam});
  queue_.push_back({hwnd, message, wparam, lparam});
  return true;
}

// The redraw flag is ignored. A scripted failure returns before anything is recorded.
bool ScriptedWindowSystem::set_window_region(HWND hwnd, const std::optional<RoundRectRegion>& region, bool) {
  ScriptedWindow* w = find(hwnd);
  if (!w || set_window_rgn_fails) return false;
  record("SetWindowRgn", hwnd);
  w->region = region;
  return true;
}

bool ScriptedWindowSystem::set_window_icon(HWND hwnd, bool big, int width, int height, const std::string& rgba) {
  ScriptedWindow* w = find(hwnd);
  if (!w) return false;
  record("WM_SETICON", hwnd);
  // A 16 x 16 icon is stored as "16x16:" followed by its pixel bytes.
  std::string described = std::to_string(width) + "x" + std::to_string(height) + ":" + rgba;
  (big ? w->big_icon : w->small_icon) = std::move(described);
  return true;
}

bool ScriptedWindowSystem::client_area_animation() { return animations; }

HRESULT ScriptedWindowSystem::set_dwm_attribute(HWND hwnd, DWORD attribute, const void*, DWORD) {
  // An unknown handle answers E_HANDLE without a record. A scripted failure is recorded, but its
  // attribute is not listed as set.
  if (!find(hwnd)) return E_HANDLE;
  record("DwmSetWindowAttribute", hwnd);
  if (FAILED(dwm_result)) return dwm_result;
  dwm_attributes.push_back(attribute);
  return S_OK;
}

HRESULT ScriptedWindowSystem::composition_call(std::string_view call) {
  // The map's transparent comparator lets the string_view be looked up without building a string.
  auto it = composition_failures.find(call);
  return it == composition_failures.end() ? S_OK : it->second;
}

base::Result<void> ScriptedWindowSystem::start_program(const ProgramStart& start) {
  auto it = start_failures.find(start.executable);
  // A failing start is not added to `starts`, so `starts` lists only starts that succeeded.
  if (it != start_failures.end()) return base::fail(it->second);
  starts.push_back(start);
  return {};
}

}  // namespace win32::testing
