// The computer's name as the COMPUTERNAME environment variable gives it on Windows.
//
// On Linux: COMPUTERNAME when it is set, else the host name. Any thread may call it.
#pragma once

#include <optional>
#include <string>

namespace win32 {

// The name as found, not checked for valid Unicode; none when neither source gives one.
std::optional<std::string> computer_name_env();

}  // namespace win32
