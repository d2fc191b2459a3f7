#include "platform/com/com.h"

#include <cstdio>

namespace com {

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
    case CO_E_NOTINITIALIZED:
      return "COM is not initialised on this thread.";
    case RPC_E_CHANGED_MODE:
      return "The thread's apartment kind is already set.";
    default:
      return "";
  }
}

GuidText guid_text(const GUID& guid) {
  GuidText out;
  std::snprintf(out.text, sizeof out.text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return out;
}

}  // namespace com
