// Starting outside programs detached (CreateProcessW without waiting, handles released at
// once): at most one argument, no shell, the standard handles and the environment inherited.
//
// On Linux "explorer.exe" and "notepad.exe" (the bare names, found through the search path on
// Windows) start `xdg-open`; any other program named with ".exe" runs as the same path
// without the extension, so the updater "tovra-update.exe" beside the executable is the
// "tovra-update" beside it. A started program is never waited for, yet never left a zombie:
// it runs as a grandchild that the system adopts. Other open descriptors are not inherited.
//
// The start goes through the window-system backend (window_system.h), so tests record starts
// instead of running them. Any thread may call it with the X11 backend.
//
// On Windows: CreateProcessW itself, the program found as CreateProcessW finds a bare name
// (the program's folder, the system folders, then the search path), the argument quoted as the
// C runtime splits a command line; the program's name is not mapped. A program without a
// console of its own shares this one's, if any.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/win32/program_start.h"

namespace win32 {

// The name mapping alone: the program and argument a start hands to the backend.
ProgramStart map_program(const std::filesystem::path& program, std::optional<std::string_view> argument);

// The program to run for `program` and its argument: the name mapping above, then the search
// path for a bare name. Fails with ERROR_FILE_NOT_FOUND's text when nothing is found.
[[nodiscard]] base::Result<ProgramStart> resolve_program(const std::filesystem::path& program,
                                                         std::optional<std::string_view> argument);

// Starts `program` with `argument` as its only argument and returns once it runs (or failed to
// start). A failure carries the system's text, such as "No such file or directory", and its
// code as an HRESULT (0x80070002).
[[nodiscard]] base::Result<void> start_detached(const std::filesystem::path& program,
                                                std::optional<std::string_view> argument);

#ifdef _WIN32
// One argument as the C runtime splits a command line: quoted, with the backslashes before a
// quote (and before the closing quote) doubled and the quote escaped.
std::wstring command_line_argument(std::wstring_view text);
#endif

// Opens the settings where the microphone's access is managed, as a detached start: on Windows
// the privacy page "ms-settings:privacy-microphone" through "explorer.exe"; on Linux the sound
// settings of the desktop's own settings program, the first of these found on the search path,
// those of the running desktop (XDG_CURRENT_DESKTOP) first: GNOME's
// "gnome-control-center sound", KDE's "systemsettings kcm_pulseaudio" (or "systemsettings5"),
// Cinnamon's "cinnamon-settings sound", MATE's "mate-volume-control", then "pavucontrol". Fails,
// naming what it looked for, when none is installed.
[[nodiscard]] base::Result<void> open_microphone_settings();

// The full path of the running program's executable.
[[nodiscard]] base::Result<std::filesystem::path> module_file_name();

}  // namespace win32
