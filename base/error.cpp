#include "base/error.h"

namespace base {

std::string Error::chain() const {
  std::string out;
  for (const auto& text : texts_) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

Error Error::from_platform(uint32_t code, std::string_view message) {
  Error error(platform_call_text(code, message));
  error.code_ = code;
  return error;
}

std::string platform_call_text(uint32_t code, std::string_view message) {
  // System messages end with a line break that does not belong in a one-line text.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  // A sentence says what happened; the number is only for a code the system has no words for.
  if (message.empty()) return fmt::format("error 0x{:08X}", code);
  return std::string(message);
}

std::string report_text(const Error& error) {
  std::string out = "Error: " + error.text();
  const auto& texts = error.texts();
  if (texts.size() > 1) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < texts.size(); ++i) out += "\n    " + texts[i];
  }
  return out;
}

}  // namespace base
