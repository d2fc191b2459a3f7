// Test support: a private X session for tests of real windows. Xvfb on a display it picks
// itself, optionally the openbox window manager, a tray host (trayer) and a compositing
// manager (xcompmgr); DISPLAY points at it while the session lives. Every program is killed
// and reaped when the session goes.
//
// Example:
//   auto session = win32::testing::XSession::start({});
//   if (!session) GTEST_SKIP() << session.error().text();
//   (*session)->run({"xdotool", "mousemove", "10", "10"});
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/testing/child_process.h"

namespace win32::testing {

struct XSessionOptions {
  int width = 1280;
  int height = 720;
  bool window_manager = true;  // openbox
};

// Waits until a window manager on `display` manages a window that is mapped. openbox names
// itself on the root window before it serves map requests, and a window mapped in between was
// seen to stay unmapped for good; a probe window, mapped until it is managed, rules that out.
[[nodiscard]] base::Result<void> wait_for_window_manager(const std::string& display,
                                                         std::chrono::steady_clock::duration timeout);

class XSession {
 public:
  // Fails when Xvfb or the window manager cannot start.
  [[nodiscard]] static base::Result<std::unique_ptr<XSession>> start(const XSessionOptions& options);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }
  // The X server's process, for benchmarks that count its CPU time.
  pid_t server_pid() const { return xvfb_->pid(); }

  // Starts trayer at the top right, a panel `height` pixels tall, and waits until it owns the
  // tray selection.
  [[nodiscard]] base::Result<void> start_tray_host(int height = 24);
  void stop_tray_host();
  // Starts xcompmgr and waits until it owns the compositing selection.
  [[nodiscard]] base::Result<void> start_compositor();
  void stop_compositor();

  // Runs a tool (xdotool, xprop, ...) on the display to its end.
  base::testing::Outcome run(const std::vector<std::string>& args);

  // Whether a selection (such as "_NET_SYSTEM_TRAY_S0") has an owner now.
  bool selection_owned(const std::string& selection) const;

 private:
  XSession() = default;
  [[nodiscard]] base::Result<void> wait_for(const std::string& what, const std::function<bool()>& done) const;

  std::unique_ptr<base::testing::ChildProcess> xvfb_;
  std::unique_ptr<base::testing::ChildProcess> window_manager_;
  std::unique_ptr<base::testing::ChildProcess> tray_;
  std::unique_ptr<base::testing::ChildProcess> compositor_;
  std::string display_;
  std::optional<base::ScopedEnvVar> display_var_;
};

}  // namespace win32::testing
