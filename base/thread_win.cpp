#include "base/thread.h"

#include <windows.h>

#include "base/utf16.h"

namespace base {

void set_current_thread_name(const std::string& name) {
  if (name.empty()) return;
  // Windows 10 1607 and later; looked up so that an older system only goes without names.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  const std::wstring wide = to_wide(name);
  set_description(::GetCurrentThread(), wide.c_str());
}

void make_current_thread_punctual() {
  // Windows has no timer slack to take away; a priority above the normal threads' lets the
  // thread take a core as soon as its wait ends.
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

std::optional<Duration> current_thread_wait() { return std::nullopt; }

}  // namespace base
