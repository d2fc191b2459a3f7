#include "base/diag.h"

#include <unistd.h>

#include <mutex>

namespace base {

namespace {
std::mutex capture_mutex;
DiagnosticCapture* active_capture = nullptr;  // guarded by capture_mutex
}  // namespace

void diag(std::string_view line) {
  std::string text(line);
  // One line per diagnostic: a stray line break would split it.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  {
    std::lock_guard lock(capture_mutex);
    if (active_capture != nullptr) {
      active_capture->lines_.push_back(std::move(text));
      return;
    }
  }
  text.push_back('\n');
  // One write call keeps lines of different threads whole.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

DiagnosticCapture::DiagnosticCapture() {
  std::lock_guard lock(capture_mutex);
  previous_ = active_capture;
  active_capture = this;
}

DiagnosticCapture::~DiagnosticCapture() {
  std::lock_guard lock(capture_mutex);
  active_capture = previous_;
}

std::vector<std::string> DiagnosticCapture::lines() const {
  std::lock_guard lock(capture_mutex);
  return lines_;
}

bool DiagnosticCapture::contains(std::string_view part) const {
  std::lock_guard lock(capture_mutex);
  for (const auto& line : lines_) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace base
