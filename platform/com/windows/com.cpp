// The system's message texts of result codes, on Windows.
#include <string>

#include "platform/com/com.h"

namespace com {

namespace {

// The text FormatMessage gives for `hr` from `module` (or the system's table), without the
// line break it ends with; empty when it has none.
std::string message_text(HRESULT hr, HMODULE module) {
  char* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  const DWORD length = FormatMessageA(flags, module, static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                      reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text.assign(buffer, length);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

const char* error_message(HRESULT hr) {
  // Media Foundation's codes (facility 0xD) have their texts in mfplat.dll's table.
  thread_local std::string text;
  text = message_text(hr, nullptr);
  if (text.empty()) {
    if (HMODULE mfplat = GetModuleHandleW(L"mfplat.dll")) text = message_text(hr, mfplat);
  }
  return text.c_str();
}

}  // namespace com
