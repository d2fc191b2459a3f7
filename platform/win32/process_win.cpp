#include "platform/win32/process.h"

#include <windows.h>

#include <vector>

#include "base/utf16.h"
#include "platform/win32/error_text.h"

namespace win32 {

// One argument as the C runtime splits a command line: quoted, with the backslashes before a
// quote (and before the closing quote) doubled and the quote escaped.
std::wstring command_line_argument(std::wstring_view text) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

ProgramStart map_program(const std::filesystem::path& program, std::optional<std::string_view> argument) {
  ProgramStart start;
  start.executable = base::from_wide(program.native());
  if (argument) start.arguments.emplace_back(*argument);
  return start;
}

base::Result<ProgramStart> resolve_program(const std::filesystem::path& program,
                                           std::optional<std::string_view> argument) {
  ProgramStart start = map_program(program, argument);
  const std::wstring name = base::to_wide(start.executable);
  std::vector<wchar_t> found(MAX_PATH);
  for (;;) {
    const DWORD length = ::SearchPathW(nullptr, name.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(),
                                       nullptr);
    if (length == 0) return base::fail(system_error(ERROR_FILE_NOT_FOUND));
    if (length < found.size()) {
      start.executable = base::from_wide(std::wstring_view(found.data(), length));
      return start;
    }
    found.resize(length + 1);
  }
}

base::Result<void> start_detached(const std::filesystem::path& program, std::optional<std::string_view> argument) {
  const std::wstring executable = program.native();
  std::wstring command_line = command_line_argument(executable);
  if (argument) command_line += L" " + command_line_argument(base::to_wide(*argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // A bare name is found by the system; the named program alone runs, no shell in between.
  const bool bare = !program.has_parent_path();
  if (!::CreateProcessW(bare ? nullptr : executable.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &started)) {
    return base::fail(system_error(::GetLastError()));
  }
  // Never waited for: the handles go at once, and the program runs on alone.
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return {};
}

base::Result<void> open_microphone_settings() {
  return start_detached("explorer.exe", "ms-settings:privacy-microphone");
}

base::Result<std::filesystem::path> module_file_name() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return base::fail(system_error(::GetLastError()));
    if (length < path.size()) return std::filesystem::path(std::wstring(path.data(), length));
    path.resize(path.size() * 2);
  }
}

}  // namespace win32
