// One program start as the process calls (process.h) hand it on: the executable and its
// arguments (at most one).
#pragma once

#include <string>
#include <vector>

namespace win32 {

struct ProgramStart {
  std::string executable;
  std::vector<std::string> arguments;
  bool operator==(const ProgramStart&) const = default;
};

}  // namespace win32
