// The plain Win32 types and handle kinds that the window, message box and process stand-ins
// share. Our own declarations in the platform's shapes; structs carry no default member
// initialisers (callers value-initialise them with `{}`, as on Windows).
#pragma once

#include <cstdint>

#include "platform/com/com.h"

namespace win32 {

using BOOL = int32_t;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
using UINT = uint32_t;
using DWORD = uint32_t;
using LONG = int32_t;
using SHORT = int16_t;
using LONG_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using com::HRESULT;

using HANDLE = void*;
using HWND = void*;
using HMONITOR = void*;
using HGDIOBJ = void*;
using HRGN = void*;
using HICON = void*;
using HINSTANCE = void*;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct POINT {
  LONG x;
  LONG y;
};

inline bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline bool operator==(const POINT& a, const POINT& b) { return a.x == b.x && a.y == b.y; }

// The handle of a window of this process from the UI layer's native handle (the X11 window id
// here, the HWND itself on Windows).
inline HWND hwnd_from_native(uint64_t native) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(native)); }
inline uint64_t native_from_hwnd(HWND hwnd) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd)); }

// HRESULT values of the window, DWM and composition calls.
using com::E_FAIL;
using com::E_HANDLE;
using com::E_INVALIDARG;
using com::E_POINTER;
using com::S_OK;
constexpr bool SUCCEEDED(HRESULT hr) { return com::succeeded(hr); }
constexpr bool FAILED(HRESULT hr) { return com::failed(hr); }

// ShowWindow commands (also the show argument of ShellExecuteW).
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;

// Win32 error codes (GetLastError) used by the stand-ins.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// The calling thread's last error, as the window calls leave it.
DWORD GetLastError();
void SetLastError(DWORD code);

}  // namespace win32
