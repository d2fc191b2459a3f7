// The seam behind the window calls of window.h and the program starts of process.h: one
// backend answers them all. The default is the X11 backend (this process's UI windows through
// native_window.h, other windows and the pointer through the X server); tests put in a
// scripted backend (platform/win32/testing/scripted_window_system.h) so the shell's logic runs
// without a display.
//
// The subclass chain, region handles, icon resources and the last error are the same for
// every backend and live outside it.
//
// Threads: the UI thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/win32/program_start.h"
#include "platform/win32/types.h"
#include "platform/win32/window.h"

namespace win32 {

// A rounded rectangle region in window coordinates (physical pixels): CreateRoundRectRgn's
// arguments as given.
struct RoundRectRegion {
  int x1;
  int y1;
  int x2;
  int y2;
  int ellipse_width;
  int ellipse_height;
  bool operator==(const RoundRectRegion&) const = default;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  virtual HWND find_window(const std::optional<std::string>& class_name, const std::optional<std::string>& title) = 0;
  virtual bool is_window(HWND hwnd) = 0;
  // Property values are 32-bit; absent reads as none.
  virtual bool set_prop(HWND hwnd, const std::string& name, int32_t value) = 0;
  virtual std::optional<int32_t> get_prop(HWND hwnd, const std::string& name) = 0;
  virtual std::optional<int32_t> remove_prop(HWND hwnd, const std::string& name) = 0;

  // Answers whether the window was visible before; none for an unknown window.
  virtual std::optional<bool> show_window(HWND hwnd, int command) = 0;
  virtual bool is_iconic(HWND hwnd) = 0;
  virtual bool is_visible(HWND hwnd) = 0;
  virtual bool set_foreground(HWND hwnd) = 0;
  virtual bool set_title(HWND hwnd, const std::string& title) = 0;

  virtual std::optional<RECT> window_rect(HWND hwnd) = 0;
  virtual bool set_window_pos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) = 0;
  // The monitor of the window (the nearest one) and its rectangles, physical pixels.
  virtual HMONITOR monitor_from_window(HWND hwnd, DWORD flags) = 0;
  virtual std::optional<MONITORINFO> monitor_info(HMONITOR monitor) = 0;

  virtual std::optional<POINT> cursor_pos() = 0;
  virtual bool button_down(int virtual_key) = 0;

  virtual std::optional<LONG_PTR> window_long(HWND hwnd, int index) = 0;
  // Answers the previous value.
  virtual std::optional<LONG_PTR> set_window_long(HWND hwnd, int index, LONG_PTR value) = 0;

  // Whether the window belongs to this process, so messages can reach its procedure.
  virtual bool is_own_window(HWND hwnd) = 0;
  // A posted message; the backend delivers it through `run_window_procedure` later.
  virtual bool post_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) = 0;
  // The window's shape: the region, or none to remove it.
  virtual bool set_window_region(HWND hwnd, const std::optional<RoundRectRegion>& region, bool redraw) = 0;
  // RGBA pixels (8 bits a channel).
  virtual bool set_window_icon(HWND hwnd, bool big, int width, int height, const std::string& rgba) = 0;

  virtual bool client_area_animation() = 0;
  virtual HRESULT set_dwm_attribute(HWND hwnd, DWORD attribute, const void* value, DWORD size) = 0;
  // A composition stand-in call (composition.h) by its name, such as "CreateSpriteVisual":
  // S_OK, or the failure the backend makes it answer.
  virtual HRESULT composition_call(std::string_view call) = 0;

  // Starts a program detached (process.h); on failure the system's text and code.
  [[nodiscard]] virtual base::Result<void> start_program(const ProgramStart& start) = 0;

  // One of this process's windows got a new handle (native_window.h); what the backend keeps
  // for it moves along.
  virtual void window_rebound(HWND old_hwnd, HWND new_hwnd) {
    static_cast<void>(old_hwnd);
    static_cast<void>(new_hwnd);
  }
};

// The backend in use: the one a test installed, else the X11 backend.
WindowSystem& window_system();

// Delivers a message to the window's procedure through its subclass chain; the UI layer
// calls this for its windows' state changes, and backends for posted messages. Answers the
// chain's result (0 when no procedure handled it).
LRESULT run_window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// Forgets the window's subclasses after its WM_NCDESTROY.
void forget_window(HWND hwnd);

// The region behind a handle from CreateRoundRectRgn; none when it is not a live region.
std::optional<RoundRectRegion> region_of(HRGN region);

namespace stand_in {
// Puts a backend in (tests); null restores the X11 backend. The caller keeps it alive.
void set_window_system(WindowSystem* backend);
// The identity SetCurrentProcessExplicitAppUserModelID set, empty when none.
std::string app_user_model_id();
// Region handles created and not yet deleted or handed to a window (tests check for leaks).
size_t live_region_count();
}  // namespace stand_in

}  // namespace win32
