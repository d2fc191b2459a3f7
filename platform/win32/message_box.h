// Message boxes (MessageBoxW) and the elevated start of a program (ShellExecuteW).
//
// On Linux a message box is a modal Qt message box (a QApplication is made on first use when
// the process has none), and an elevated start runs the file through pkexec without waiting
// for it. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/win32/types.h"

namespace win32 {

// MessageBoxW types and results.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Shows a modal box; returns the button pressed (IDOK, IDYES or IDNO), or 0 when no box
// could be shown: the Qt platform that a first box would start opens no display (no X server
// or Wayland compositor takes connections, no such plugin, an X server that takes the
// connection but does not answer within 5 s, which is said once on the error stream), or it
// shows nobody the box (offscreen, minimal).
int message_box(HWND owner, std::string_view text, std::string_view caption, unsigned type);

// A few of ShellExecuteW's results of 32 or less.
inline constexpr intptr_t SE_ERR_FNF = 2;
inline constexpr intptr_t SE_ERR_ACCESSDENIED = 5;

// ShellExecuteW with no parameters and no working folder: starts `file` and does not wait.
// Returns a value above 32 once started. On Linux only the verbs "open" (the file run as it
// is) and "runas" (the file run through pkexec) are known.
intptr_t shell_execute(HWND owner, std::string_view verb, const std::filesystem::path& file, int show);

}  // namespace win32
