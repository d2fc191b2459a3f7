#include "platform/win32/computer_name.h"

#include <windows.h>

#include "base/env.h"
#include "base/utf16.h"

namespace win32 {

std::optional<std::string> computer_name_env() {
  if (auto name = base::env_var("COMPUTERNAME")) return name;
  // The variable is always set by the system; a process started with an emptied environment
  // still has the name.
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &size) || size == 0) return std::nullopt;
  return base::from_wide(std::wstring_view(name, size));
}

}  // namespace win32
