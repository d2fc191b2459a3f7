/*
 * Asks Windows for the user's temporary folder and turns a failed or oversized answer into a
 * system error.
 */
#include "platform/win32/temp_path.h"

#include <windows.h>

#include "base/utf16.h"
#include "platform/win32/error_text.h"

namespace win32 {

base::Result<std::filesystem::path> temp_path() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
  // On success GetTempPathW returns the length without the terminator; when the buffer is short it
  // returns the size it needs. So anything above MAX_PATH + 1 did not fit.
  if (length == 0 || length > MAX_PATH + 1) {
    const DWORD code = length == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    return base::fail(system_error(code));
  }
  return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace win32
