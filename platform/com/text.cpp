// The helpers of platform/com/com.h that are the same on every platform.
#include <cstdio>

#include "platform/com/com.h"

namespace com {

// Converts NUL-terminated UTF-16 to UTF-8. It returns nullopt for a null pointer, a high surrogate
// not followed by a low one, or a lone low surrogate.
std::optional<std::string> utf8_from_wide(const WCHAR* text) {
  if (text == nullptr) return std::nullopt;
  std::string utf8;
  for (const WCHAR* p = text; *p; ++p) {
    uint32_t c = static_cast<uint16_t>(*p);
    if (c >= 0xD800 && c <= 0xDBFF) {
      // Reading `p[1]` stays in bounds: at worst it is the terminator, and 0 fails the
      // low-surrogate test.
      const uint32_t low = static_cast<uint16_t>(p[1]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;
    }
    // The code point's range picks 1, 2, 3 or 4 output bytes.
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (c >> 18));
      utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

GuidText guid_text(const GUID& guid) {
  GuidText out;
  // `Data1` is cast to unsigned to match `%08X`, and the GUID's fields are printed upper-case in
  // the usual braced form.
  std::snprintf(out.text, sizeof out.text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return out;
}

}  // namespace com
