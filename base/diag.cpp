/*
 * Sends diagnostic lines to standard error, or to the innermost live DiagnosticCapture. Captures
 * form a stack linked through `previous_`. One static mutex guards that stack and every capture's
 * lines, and `diag` and each accessor take it. Line breaks in a line become spaces before either
 * path.
 */
#include "base/diag.h"

#include "base/os.h"

namespace base {

Mutex DiagnosticCapture::capture_mutex_;
DiagnosticCapture* DiagnosticCapture::active_ = nullptr;

void diag(std::string_view line) {
  std::string text(line);
  // One line per diagnostic: a stray line break would split it.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  {
    MutexLock lock(DiagnosticCapture::capture_mutex_);
    if (DiagnosticCapture::active_ != nullptr) {
      DiagnosticCapture::active_->lines_.push_back(std::move(text));
      return;
    }
  }
  // Only the standard error path gets the line break. Captured lines are stored without one, and
  // the write happens after the lock is released.
  text.push_back('\n');
  os::write_standard_error(text);
}

DiagnosticCapture::DiagnosticCapture() {
  MutexLock lock(capture_mutex_);
  previous_ = active_;
  active_ = this;
}

DiagnosticCapture::~DiagnosticCapture() {
  MutexLock lock(capture_mutex_);
  // Makes the capture that was active when this one was built the collector again.
  active_ = previous_;
}

std::vector<std::string> DiagnosticCapture::lines() const {
  MutexLock lock(capture_mutex_);
  return lines_;
}

bool DiagnosticCapture::contains(std::string_view part) const {
  MutexLock lock(capture_mutex_);
  for (const auto& line : lines_) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace base
