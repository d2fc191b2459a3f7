// Test support: a dialog that answers from a script and records every box, and a launcher
// that records what it was asked to start and what the file held at that moment.
//
// The updater starts its installer through an open descriptor ("/proc/self/fd/N"); the record
// names the file that descriptor holds, and its bytes are what would start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/src/update/update.h"

namespace update::testing {

struct ShownBox {
  std::string text;
  std::string caption;
  unsigned type = 0;
};

struct LaunchRecord {
  std::filesystem::path installer;
  std::vector<uint8_t> bytes;
  unsigned file_mode = 0;
  unsigned folder_mode = 0;
};

struct FakeDesktop {
  // The answer to a Yes/No question (IDYES, IDNO).
  int answer = 6;
  // What the elevated start returns (above 32 is success).
  intptr_t launch_result = 42;
  uint64_t now = 2000000000;
  std::vector<ShownBox> boxes;
  std::vector<LaunchRecord> launches;
  // Runs just before each start is recorded, after the updater's checks.
  std::function<void()> before_launch;

  // Seams bound to this object, which must outlive the run.
  UpdateDesktop desktop();
};

}  // namespace update::testing
