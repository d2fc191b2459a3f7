/*
 * Fetches the system's message for a Win32 error code and trims it to a single line.
 */
#include "platform/win32/error_text.h"

#include <windows.h>

#include "base/utf16.h"

namespace win32 {

std::string error_text(uint32_t code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer; the length counts wide characters without the terminator, and 0 means failure.
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text = base::from_wide(std::wstring_view(buffer, length));
  // The buffer is freed whenever the system allocated one, whatever the length, since it is the
  // system's allocation.
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace win32
