// Small operating-system calls under base's own code, one implementation per system
// (os_posix.cpp, os_win.cpp). Environment texts are UTF-8 on every system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::os {

// Writes all of `text` to the standard error stream in as few calls as the system allows, so
// that lines of different threads stay whole.
void write_standard_error(std::string_view text);

// The variable's value as set, also when empty; none when unset.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
// The environment as "NAME=value" texts.
std::vector<std::string> environment();

}  // namespace base::os
