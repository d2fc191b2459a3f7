// The updater's command line. Tovra starts it without arguments, which runs the update check;
// "--help" and "--version" (or "-h") answer at once and touch nothing: no network, no display,
// no file. Anything else is refused with exit code 2, before anything is touched either.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace update {

struct CommandLineAnswer {
  int exit_code = 0;
  std::string text;  // for standard output when the exit code is 0, else for standard error
};

// None when the arguments (those after the program's name) ask for the update check.
std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args);

}  // namespace update
