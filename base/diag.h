// Diagnostic lines: one line each on the standard error stream, capturable by tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"

namespace base {

// Writes one line (a line break is added) to the standard error stream, or to the active
// capture.
void diag(std::string_view line);

template <typename... Args>
void diagf(fmt::format_string<Args...> format, Args&&... args) {
  diag(fmt::format(format, std::forward<Args>(args)...));
}

// While alive, diagnostic lines of every thread are collected here instead of being written.
// Captures nest; the innermost one collects.
class DiagnosticCapture {
 public:
  DiagnosticCapture();
  DiagnosticCapture(const DiagnosticCapture&) = delete;
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;
  ~DiagnosticCapture();

  std::vector<std::string> lines() const;
  // True when some captured line contains `part`.
  bool contains(std::string_view part) const;

 private:
  friend void diag(std::string_view);
  // Guards every capture and which one is active.
  static Mutex capture_mutex_;
  static DiagnosticCapture* active_ GUARDED_BY(capture_mutex_);
  DiagnosticCapture* previous_ GUARDED_BY(capture_mutex_);
  std::vector<std::string> lines_ GUARDED_BY(capture_mutex_);
};

}  // namespace base
