// The phone-sim program's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/src/phone/phone_sim.h"

namespace phone_sim {

struct CommandLine {
  PhoneSimOptions options;
  std::optional<std::string> stats_json;  // where to write the counters at the end
  bool help = false;
};

// The usage text printed by --help and after a bad command line.
std::string usage_text();

// Reads the arguments (without the program name). The pairing comes from exactly one of
// --pairing-url, --pairing-file, or all four of --host, --port, --token and --pin.
[[nodiscard]] base::Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

}  // namespace phone_sim
