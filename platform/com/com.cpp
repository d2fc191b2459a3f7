/*
 * Maps result codes to short English texts for `error_message`. Each code the header declares,
 * plus the two file-write codes defined here, has a fixed string literal. Every other code,
 * success codes included, gets an empty string. The pointers returned are literals, so callers
 * never free them and they stay valid for the whole program.
 */
#include "platform/com/com.h"


namespace com {

namespace {

// HRESULT_FROM_WIN32 of ERROR_PATH_NOT_FOUND and ERROR_DISK_FULL, which file writes report.
constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003);
constexpr HRESULT kDiskFull = static_cast<HRESULT>(0x80070070);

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
    // Unlisted codes, S_OK and S_FALSE among them, answer an empty text rather than null, so a
    // caller can print the result without checking it.
    default:
      return "";
  }
}

}  // namespace com
