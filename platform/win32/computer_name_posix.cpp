/*
 * Gives the computer's name on Linux from COMPUTERNAME, falling back to the host name.
 */
#include "platform/win32/computer_name.h"

#include <limits.h>
#include <unistd.h>

#include "base/env.h"

namespace win32 {

std::optional<std::string> computer_name_env() {
  if (auto name = base::env_var("COMPUTERNAME")) return name;
  char host[HOST_NAME_MAX + 1] = {};
  // One byte is held back from gethostname so the buffer stays NUL-terminated even when the name
  // is cut short; an empty name counts as none.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::nullopt;
  return std::string(host);
}

}  // namespace win32
