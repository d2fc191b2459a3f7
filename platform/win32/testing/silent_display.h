// Test support: a display that takes connections and never answers, as a stopped or wedged X
// server does. A listening local socket under the abstract name the X libraries try first
// ("/tmp/.X11-unix/X{n}", in the caller's network namespace), from which nothing is ever
// accepted; closed when the object goes.
#pragma once

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace win32::testing {

class SilentDisplay {
 public:
  // Takes the first free display number from 900 on.
  [[nodiscard]] static base::Result<SilentDisplay> open();

  // The display name, ":{n}".
  const std::string& name() const { return name_; }

 private:
  SilentDisplay(base::UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  base::UniqueFd fd_;
  std::string name_;
};

}  // namespace win32::testing
