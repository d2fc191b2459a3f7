// Feeds arbitrary lines to the control message reader. Whatever it accepts must write back
// to a line that reads as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/src/secure/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = net::parse_control(line);
  if (!message) {
    if (message.error().text().empty()) std::abort();
    return 0;
  }
  auto again = net::parse_control(net::control_line(*message));
  if (!again || *again != *message) std::abort();
  return 0;
}
