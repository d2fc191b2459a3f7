// Win32 window calls: the single-instance search, window properties, showing and minimising,
// rectangles, monitors, the pointer, styles, subclassing, posted messages, regions, the system
// animation setting, the process's application identity and the DWM attribute call.
//
// On Linux the windows are X11 windows. A window of this process is a window of the UI layer
// (its HWND is the UI window's native handle, see `hwnd_from_native`), which registers with
// this layer (native_window.h), so calls on it act through the UI layer as Windows would act
// on its own window: rectangles and monitors in physical pixels, the window's real minimised
// and shown state, regions as the window's shape, styles as window hints, messages through
// the subclass chain. Windows of other processes are reached through X11 directly
// (properties, the search, restoring). Which backend answers is chosen in window_system.h;
// tests put in a scripted one.
//
// Threads: the UI thread only, as on Windows (the calls that another process makes, such as
// the hand-off's SetPropW, are serialised by the X server).
//
// Example (the second instance's hand-off):
//   HWND w = win32::FindWindowW(win32::to_wide(ui::kWindowClass).c_str(), L"Tovra");
//   if (w) { win32::SetPropW(w, L"Tovra.RestingRequested", win32::HANDLE(1)); win32::ShowWindow(w, SW_RESTORE); }
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace win32 {

// ---- Messages and their parameters.
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SIZE_MINIMIZED = 1;
inline constexpr WPARAM SIZE_MAXIMIZED = 2;
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

constexpr LPARAM MAKELPARAM(uint32_t low, uint32_t high) {
  return static_cast<LPARAM>(static_cast<uint32_t>((low & 0xFFFFu) | ((high & 0xFFFFu) << 16)));
}
constexpr uint16_t LOWORD(uintptr_t v) { return static_cast<uint16_t>(v & 0xFFFFu); }
constexpr uint16_t HIWORD(uintptr_t v) { return static_cast<uint16_t>((v >> 16) & 0xFFFFu); }

// ---- Styles (GetWindowLongPtrW indexes and bits).
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr LONG_PTR WS_POPUP = 0x80000000;
inline constexpr LONG_PTR WS_MINIMIZE = 0x20000000;
inline constexpr LONG_PTR WS_VISIBLE = 0x10000000;
inline constexpr LONG_PTR WS_CAPTION = 0x00C00000;
inline constexpr LONG_PTR WS_SYSMENU = 0x00080000;
inline constexpr LONG_PTR WS_THICKFRAME = 0x00040000;
inline constexpr LONG_PTR WS_MINIMIZEBOX = 0x00020000;
inline constexpr LONG_PTR WS_MAXIMIZEBOX = 0x00010000;
inline constexpr LONG_PTR WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr LONG_PTR WS_EX_TOPMOST = 0x00000008;
inline constexpr LONG_PTR WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr LONG_PTR WS_EX_APPWINDOW = 0x00040000;
inline constexpr LONG_PTR WS_EX_NOACTIVATE = 0x08000000;

// ---- SetWindowPos.
inline const HWND HWND_TOP = nullptr;
inline const HWND HWND_BOTTOM = reinterpret_cast<HWND>(1);
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(-1);
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(-2);
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOREDRAW = 0x0008;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_FRAMECHANGED = 0x0020;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline constexpr UINT SWP_NOOWNERZORDER = 0x0200;

// ---- Monitors.
inline constexpr DWORD MONITOR_DEFAULTTONULL = 0;
inline constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
inline constexpr DWORD MONITORINFOF_PRIMARY = 1;

// 40 bytes, as on Windows; `cbSize` must say so.
struct MONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
};
static_assert(sizeof(MONITORINFO) == 40);

// ---- Keys and system parameters.
inline constexpr int VK_LBUTTON = 0x01;
inline constexpr int VK_RBUTTON = 0x02;
inline constexpr int VK_MBUTTON = 0x04;
inline constexpr UINT SPI_GETCLIENTAREAANIMATION = 0x1042;

// ---- DWM.
inline constexpr DWORD DWMWA_USE_HOSTBACKDROPBRUSH = 17;
// "Desktop composition is disabled": no compositing manager runs.
inline constexpr HRESULT DWM_E_COMPOSITIONDISABLED = static_cast<HRESULT>(0x80263001);

// UTF-8 to the platform's wide text and back (invalid input becomes U+FFFD).
std::wstring to_wide(std::string_view utf8);
std::string from_wide(std::wstring_view wide);

// ---- Finding windows and their properties.

// The first top-level window whose class (X11: WM_CLASS's class part) and title equal the
// given ones exactly; either may be null to match any. On X11 a top-level window is a client
// window that the window manager manages (it carries WM_STATE, normal or iconic), is not
// override-redirect and is not inside another client's window; when no window carries
// WM_STATE (no window manager, or one that sets none), a mapped one of those counts. Like
// Windows, which shows no window of another user's session, it counts a window only when its
// WM_CLIENT_MACHINE is this host and its _NET_WM_PID a live process of the calling user. Null
// when there is none.
HWND FindWindowW(const wchar_t* class_name, const wchar_t* window_name);

// Window properties as 32-bit X11 properties (CARDINAL) named by the property's text; a value
// keeps its low 32 bits and reads back sign-extended. Another process may set them.
BOOL SetPropW(HWND hwnd, const wchar_t* name, HANDLE data);
// Null when the property is absent.
HANDLE GetPropW(HWND hwnd, const wchar_t* name);
// Removes the property and answers its value (null when it was absent), in one step.
HANDLE RemovePropW(HWND hwnd, const wchar_t* name);

BOOL IsWindow(HWND hwnd);

// ---- Showing and state.

// The SW_ commands above; answers whether the window was visible before.
BOOL ShowWindow(HWND hwnd, int command);
BOOL IsIconic(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);
// Brings the window to the foreground with keyboard focus, also when its extended style
// carries WS_EX_NOACTIVATE (clicks still never activate it afterwards).
BOOL SetForegroundWindow(HWND hwnd);
BOOL SetWindowTextW(HWND hwnd, const wchar_t* text);

// ---- Geometry (physical pixels of the desktop).

BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags);
// Fails unless `info->cbSize` is sizeof(MONITORINFO).
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info);

// ---- Pointer (global state, whatever window is under it).

BOOL GetCursorPos(POINT* point);
// The high bit (0x8000) is set while the button is down.
SHORT GetAsyncKeyState(int virtual_key);

// ---- Styles: GWL_STYLE and GWL_EXSTYLE; the UI window turns them into window hints
// (frame, taskbar entry, focus on click, minimise). Set answers the previous value, 0 with the
// last error set on failure.

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);

// ---- Subclassing and messages. The UI layer runs every message of its windows through the
// subclass chain (window minimised: WM_SIZE with SIZE_MINIMIZED; window gone: WM_NCDESTROY),
// the most recently installed procedure first.

using SUBCLASSPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM, UINT_PTR id, DWORD_PTR ref_data);
// Installing the same procedure and id again replaces the reference data.
BOOL SetWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR ref_data);
BOOL RemoveWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id);
// Called from within a subclass procedure: passes the message on to the next one, or to the
// window's own procedure.
LRESULT DefSubclassProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// Queues the message for the window's procedure (through its subclass chain); it arrives from
// the UI thread's event loop. Fails for a window that is not one of this process's.
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// WM_SETICON with an icon from LoadIconW; other messages go through the subclass chain.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// ---- Icons: the executable's icon resources. A Linux build has no resource section, so the
// program adds its icon at start (the resource compiler's step) with `add_icon_resource`.

HINSTANCE GetModuleHandleW(const wchar_t* module_name);
inline const wchar_t* MAKEINTRESOURCEW(uint16_t id) {
  return reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(id));
}
// Null when there is no such resource.
HICON LoadIconW(HINSTANCE instance, const wchar_t* name);
// RGBA pixels, 8 bits a channel, row by row.
void add_icon_resource(uint16_t id, int width, int height, std::string rgba);

// ---- Regions (GDI). A region handle belongs to the caller until SetWindowRgn succeeds.

HRGN CreateRoundRectRgn(int x1, int y1, int x2, int y2, int ellipse_width, int ellipse_height);
// Non-zero on success; the system then owns the region (and deletes the one it replaces).
int SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw);
BOOL DeleteObject(HGDIOBJ object);

// ---- System settings and process identity.

// SPI_GETCLIENTAREAANIMATION into a BOOL; answers on (TRUE) here.
BOOL SystemParametersInfoW(UINT action, UINT param, void* pv_param, UINT win_ini);
HRESULT SetCurrentProcessExplicitAppUserModelID(const wchar_t* app_id);

// DWMWA_USE_HOSTBACKDROPBRUSH with a 4-byte BOOL: S_OK while a compositing manager runs
// (_NET_WM_CM_Sn has an owner), DWM_E_COMPOSITIONDISABLED otherwise.
HRESULT DwmSetWindowAttribute(HWND hwnd, DWORD attribute, const void* value, DWORD size);

// The system's message for a Win32 call's HRESULT (the DWM code above, the Win32 errors of
// types.h); empty when there is none.
std::string error_message(HRESULT hr);

}  // namespace win32
