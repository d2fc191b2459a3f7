// The system's message for a Win32 error code (FormatMessageW), as base::Error::from_platform
// takes it. Any thread may call it.
//
// On Linux: the messages of the few codes the stand-ins report.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace win32 {

// The message without its line break; empty when the system has none.
std::string error_text(uint32_t code);

// A Win32 error code as an error: its HRESULT and the system's message.
inline base::Error system_error(uint32_t code) {
  return base::Error::from_platform(base::hresult_from_win32(code), error_text(code));
}

}  // namespace win32
