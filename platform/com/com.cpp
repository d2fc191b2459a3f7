#include "platform/com/com.h"

#include <cstdio>

namespace com {

namespace {

// HRESULT_FROM_WIN32 of ERROR_PATH_NOT_FOUND and ERROR_DISK_FULL, which file writes report.
constexpr HRESULT kPathNotFound = 0x80070003;
constexpr HRESULT kDiskFull = 0x80070070;

}  // namespace

const char* error_message(HRESULT hr) {
  switch (hr) {
    case E_NOTIMPL:
      return "not implemented";
    case E_NOINTERFACE:
      return "interface not supported";
    case E_POINTER:
      return "invalid pointer";
    case E_FAIL:
      return "unspecified failure";
    case E_UNEXPECTED:
      return "Unexpected failure.";
    case E_ACCESSDENIED:
      return "access denied";
    case E_HANDLE:
      return "invalid handle";
    case E_OUTOFMEMORY:
      return "out of memory";
    case E_INVALIDARG:
      return "invalid parameter";
    case REGDB_E_CLASSNOTREG:
      return "The class is not registered.";
    case CLASS_E_NOAGGREGATION:
      return "The class cannot be aggregated.";
    case CLASS_E_CLASSNOTAVAILABLE:
      return "ClassFactory cannot supply requested class";
    case CO_E_NOTINITIALIZED:
      return "COM is not initialised on this thread.";
    case RPC_E_CHANGED_MODE:
      return "The thread's apartment kind is already set.";
    case kPathNotFound:
      return "The system cannot find the path specified.";
    case kDiskFull:
      return "There is not enough space on the disk.";
    default:
      return "";
  }
}

std::optional<std::string> utf8_from_wide(const char16_t* text) {
  if (text == nullptr) return std::nullopt;
  std::string utf8;
  for (const char16_t* p = text; *p; ++p) {
    uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF) {
      const uint32_t low = p[1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++p;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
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
  std::snprintf(out.text, sizeof out.text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return out;
}

}  // namespace com
