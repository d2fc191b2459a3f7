/*
 * Makes the single-instance guard from a named mutex in the Local namespace, under an optional
 * TOVRA_SHARED_NAMESPACE prefix.
 */
#include "platform/win32/instance_mutex.h"

#include <windows.h>

#include <string>

#include "base/env.h"
#include "base/utf16.h"
#include "platform/win32/error_text.h"

namespace win32 {

base::Result<InstanceMutex> InstanceMutex::create(std::string_view name) {
  std::string full = "Local\\";
  if (std::optional<std::string> space = base::env_var("TOVRA_SHARED_NAMESPACE")) full += *space + ".";
  // A backslash would name another namespace.
  for (char c : name) full.push_back(c == '\\' ? '.' : c);
  HANDLE handle = ::CreateMutexW(nullptr, FALSE, base::to_wide(full).c_str());
  // Read at once: ERROR_ALREADY_EXISTS arrives with a valid handle, which is closed, leaving
  // neither owner_ nor held_.
  const DWORD code = ::GetLastError();
  if (handle == nullptr) {
    return base::fail(system_error(code).context("create mutex " + full));
  }
  InstanceMutex mutex;
  if (code == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(handle);
    return mutex;
  }
  mutex.owner_ = ::GetCurrentProcessId();
  // The handle lives until the last copy of the mutex goes.
  mutex.held_ = std::shared_ptr<void>(handle, [](void* held) { ::CloseHandle(held); });
  return mutex;
}

}  // namespace win32
