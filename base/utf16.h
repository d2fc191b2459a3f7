// UTF-8 to UTF-16 and back, for the system calls that take UTF-16 text (Windows' "W" calls).
// Ill-formed input (a broken UTF-8 sequence, a lone surrogate) becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

#ifdef _WIN32
// Windows' wchar_t is a UTF-16 unit.
inline std::wstring to_wide(std::string_view text) {
  const std::u16string wide = utf8_to_utf16(text);
  return std::wstring(wide.begin(), wide.end());
}
inline std::string from_wide(std::wstring_view text) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
#endif

}  // namespace base
