// Test support: a window-system backend whose windows, monitors, pointer, button state,
// composition results and program starts a test scripts, and which records every call that
// changes something. Installing it (the constructor) routes window.h, composition.h and
// process.h to it until it is destroyed; no display is needed.
//
// Example:
//   win32::testing::ScriptedWindowSystem ws;
//   HWND w = ws.add_window({.title = "Tovra", .rect = {0, 0, 72, 32}});
//   ws.cursor = win32::POINT{10, 10};
//   ... run the code under test ...
//   EXPECT_EQ(ws.window(w).rect, (win32::RECT{924, 8, 996, 40}));
//   EXPECT_EQ(ws.calls_named("SetWindowPos"), 1);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/window_system.h"

namespace win32::testing {

struct ScriptedMonitor {
  RECT monitor;
  RECT work;
  bool primary = false;
};

struct ScriptedWindow {
  std::string class_name = "Tovra";
  std::string title;
  RECT rect{};
  bool visible = true;
  bool iconic = false;
  bool foreground = false;
  bool topmost = false;
  // Owned by this process: messages reach its subclass chain. FindWindowW finds windows of
  // this or another process alike unless `other_user` is set.
  bool own = true;
  bool other_user = false;
  int monitor = 0;  // index into `monitors`
  LONG_PTR style = 0;
  LONG_PTR ex_style = 0;
  std::map<std::string, int32_t> props;
  std::optional<RoundRectRegion> region;
  // WM_SETICON (big, small): width, height and pixels.
  std::optional<std::string> big_icon;
  std::optional<std::string> small_icon;
  std::vector<int> show_commands;  // every ShowWindow command, in order
};

struct PostedMessage {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  bool operator==(const PostedMessage&) const = default;
};

// One recorded call that changes something: its name and its window.
struct WindowCall {
  std::string name;  // "SetWindowPos", "ShowWindow", "SetWindowRgn", "SetPropW", ...
  HWND hwnd;
};

class ScriptedWindowSystem final : public WindowSystem {
 public:
  ScriptedWindowSystem();
  ~ScriptedWindowSystem() override;
  ScriptedWindowSystem(const ScriptedWindowSystem&) = delete;
  ScriptedWindowSystem& operator=(const ScriptedWindowSystem&) = delete;

  // Adds a window under a new handle, or under `hwnd` (such as a UI window's native handle).
  HWND add_window(ScriptedWindow window, HWND hwnd = nullptr);
  ScriptedWindow& window(HWND hwnd);
  // Runs WM_NCDESTROY through the window's subclass chain and removes it.
  void destroy_window(HWND hwnd);
  // Minimises the window from outside (the taskbar, the keyboard): iconic, and WM_SIZE with
  // SIZE_MINIMIZED through its subclass chain.
  void minimize_from_outside(HWND hwnd);
  // Delivers the queued posted messages through the subclass chains.
  void deliver_posted();

  // Scripted state. Monitor 0 is 1920 x 1080 with a work area down to 1040 by default.
  std::vector<ScriptedMonitor> monitors;
  std::optional<POINT> cursor = POINT{0, 0};  // none: GetCursorPos fails
  bool left_button = false;
  bool right_button = false;
  bool middle_button = false;
  bool animations = true;             // SPI_GETCLIENTAREAANIMATION
  bool monitor_info_fails = false;    // GetMonitorInfoW fails
  bool window_rect_fails = false;     // GetWindowRect fails
  bool set_window_rgn_fails = false;  // SetWindowRgn fails
  HRESULT dwm_result = S_OK;          // DwmSetWindowAttribute's answer
  // A composition call by name ("Compositor.ActivateInstance", "CreateDesktopWindowTarget",
  // "CreateSpriteVisual", "CreateHostBackdropBrush", "CreateRoundedRectangleGeometry",
  // "CreateGeometricClipWithGeometry", "put_Brush", "put_Clip", "put_Root", "Visual.put_Size",
  // "Geometry.put_Size", "Geometry.put_CornerRadius", "CreateDispatcherQueueController") and
  // the failure it answers.
  std::map<std::string, HRESULT, std::less<>> composition_failures;
  // The program starts that fail, by executable ("xdg-open", "/dir/tovra-update"), with
  // their error.
  std::map<std::string, base::Error> start_failures;

  // Records.
  std::vector<ProgramStart> starts;
  std::vector<PostedMessage> posted;    // every message posted, delivered or not
  std::vector<WindowCall> calls;
  std::vector<DWORD> dwm_attributes;    // attributes set successfully
  // The windows that SetWindowPos put at the top of the topmost band, the last one on top.
  std::vector<HWND> topmost_order;
  size_t calls_named(std::string_view name) const;
  void clear_calls() { calls.clear(); }

  // WindowSystem
  HWND find_window(const std::optional<std::string>& class_name, const std::optional<std::string>& title) override;
  bool is_window(HWND hwnd) override;
  bool set_prop(HWND hwnd, const std::string& name, int32_t value) override;
  std::optional<int32_t> get_prop(HWND hwnd, const std::string& name) override;
  std::optional<int32_t> remove_prop(HWND hwnd, const std::string& name) override;
  std::optional<bool> show_window(HWND hwnd, int command) override;
  bool is_iconic(HWND hwnd) override;
  bool is_visible(HWND hwnd) override;
  bool set_foreground(HWND hwnd) override;
  bool set_title(HWND hwnd, const std::string& title) override;
  std::optional<RECT> window_rect(HWND hwnd) override;
  bool set_window_pos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) override;
  HMONITOR monitor_from_window(HWND hwnd, DWORD flags) override;
  std::optional<MONITORINFO> monitor_info(HMONITOR monitor) override;
  std::optional<POINT> cursor_pos() override;
  bool button_down(int virtual_key) override;
  std::optional<LONG_PTR> window_long(HWND hwnd, int index) override;
  std::optional<LONG_PTR> set_window_long(HWND hwnd, int index, LONG_PTR value) override;
  bool is_own_window(HWND hwnd) override;
  bool post_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) override;
  bool set_window_region(HWND hwnd, const std::optional<RoundRectRegion>& region, bool redraw) override;
  bool set_window_icon(HWND hwnd, bool big, int width, int height, const std::string& rgba) override;
  bool client_area_animation() override;
  HRESULT set_dwm_attribute(HWND hwnd, DWORD attribute, const void* value, DWORD size) override;
  HRESULT composition_call(std::string_view call) override;
  [[nodiscard]] base::Result<void> start_program(const ProgramStart& start) override;

 private:
  ScriptedWindow* find(HWND hwnd);
  void record(std::string name, HWND hwnd) { calls.push_back({std::move(name), hwnd}); }

  std::map<HWND, ScriptedWindow> windows_;
  std::vector<PostedMessage> queue_;
  uintptr_t next_handle_ = 0x1000;
};

}  // namespace win32::testing
