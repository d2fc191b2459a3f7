// The system's message for a Win32 error code (FormatMessageW), as base::Error::from_platform
// takes it. Any thread may call it.
//
// On Linux: the messages of the few codes the stand-ins report.
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

// The message without its line break; empty when the system has none.
std::string error_text(uint32_t code);

}  // namespace win32
