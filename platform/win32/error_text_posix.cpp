#include "platform/win32/error_text.h"

namespace win32 {

std::string error_text(uint32_t code) {
  switch (code) {
    case 2: return "The system cannot find the file specified.";
    case 5: return "Access is denied.";
    case 8: return "Not enough memory resources are available to process this command.";
    case 183: return "Cannot create a file when that file already exists.";
    // Any code not listed has no message, so callers get an empty string, as when the system has
    // none.
    default: return {};
  }
}

}  // namespace win32
