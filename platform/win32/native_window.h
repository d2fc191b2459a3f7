// The window system's side of this process's own windows. The UI layer implements
// `NativeWindow` for each of its top-level windows and registers it under the window's HWND
// (its native handle), so the X11 backend can act on the window as Windows acts on its own:
// move and size it in physical pixels, read its real state and monitor, shape it, turn styles
// into window hints, activate it. The UI layer also reports the window's state changes
// through `run_window_procedure` (window_system.h): a minimise as WM_SIZE with
// SIZE_MINIMIZED, the window's end as WM_NCDESTROY (which `unregister_native_window` sends).
//
// Threads: the UI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace win32 {

struct RoundRectRegion;

// What the styles ask of the window, as hints a window manager understands.
struct WindowHints {
  bool frame;           // a title bar and border (WS_CAPTION or WS_THICKFRAME)
  bool taskbar;         // a taskbar entry (not WS_EX_TOOLWINDOW, or WS_EX_APPWINDOW)
  bool accepts_focus;   // clicks activate it (no WS_EX_NOACTIVATE)
  bool minimizable;     // WS_MINIMIZEBOX
  bool operator==(const WindowHints&) const = default;
};

// The hints that a style pair asks for.
WindowHints hints_from_styles(LONG_PTR style, LONG_PTR ex_style);

// A monitor as the window sees it, physical pixels of the desktop.
struct MonitorRects {
  int index;  // the screen's position in the system's list
  RECT monitor;
  RECT work;
  bool primary;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // The frame rectangle on the desktop, physical pixels.
  virtual RECT window_rect() const = 0;
  virtual void set_window_rect(const RECT& rect) = 0;
  virtual void set_topmost(bool topmost) = 0;
  // The screen the window is on; none when the platform reports no screen.
  virtual std::optional<MonitorRects> monitor() const = 0;
  // Physical pixels per logical pixel.
  virtual float scale_factor() const = 0;
  // The real state: minimised as the window manager shows it, shown (mapped).
  virtual bool minimized() const = 0;
  virtual bool visible() const = 0;
  // SW_ commands of types.h.
  virtual void show(int command) = 0;
  // Foreground and keyboard focus, also while the window's hints refuse focus on click.
  virtual void activate() = 0;
  virtual void set_title(std::string_view utf8) = 0;
  // The styles the window was created with (GWL_STYLE, GWL_EXSTYLE).
  virtual LONG_PTR initial_style() const = 0;
  virtual LONG_PTR initial_ex_style() const = 0;
  virtual void set_hints(const WindowHints& hints) = 0;
  // Clips drawing and input to the region (window coordinates, physical); none removes it.
  virtual void set_region(const std::optional<RoundRectRegion>& region) = 0;
  virtual void set_icon(int width, int height, const std::string& rgba) = 0;
  // The host backdrop behind the window's content (DWMWA_USE_HOSTBACKDROPBRUSH): on or off.
  virtual void set_host_backdrop(bool) {}
  // Runs `task` from the UI thread's event loop, after the current event (posted messages).
  virtual void post(std::function<void()> task) = 0;
};

// Called by the UI layer once the window exists, and before it is destroyed; the
// unregistering runs WM_NCDESTROY through the subclass chain first.
void register_native_window(HWND hwnd, NativeWindow* window);
void unregister_native_window(HWND hwnd);
// The window system gave the window a new native handle: X11 windows are re-created when
// some hints change while they are hidden (Qt does so for the stacking hint). Its subclasses,
// styles and registration move to the new handle; no WM_NCDESTROY is sent, the window lives on.
void rebind_native_window(HWND old_hwnd, HWND new_hwnd);
// The registered window, or null.
NativeWindow* native_window(HWND hwnd);

}  // namespace win32
