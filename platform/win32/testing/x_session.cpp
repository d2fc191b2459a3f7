#include "platform/win32/testing/x_session.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <xcb/xcb.h>

namespace win32::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 30s;

template <typename T>
struct Free {
  void operator()(T* p) const { std::free(p); }
};

}  // namespace

base::Result<std::unique_ptr<XSession>> XSession::start(const XSessionOptions& options) {
  std::unique_ptr<XSession> session(new XSession());
  // Xvfb picks a free display and names it on its output once it accepts clients.
  session->xvfb_ = base::testing::ChildProcess::spawn(
      {"Xvfb", "-displayfd", "1", "-screen", "0",
       std::to_string(options.width) + "x" + std::to_string(options.height) + "x24", "-nolisten", "tcp"});
  if (!session->xvfb_) return base::fail("Xvfb cannot start");
  // Its warnings share the pipe.
  const std::optional<std::string> number = session->xvfb_->wait_for_number(kStartTimeout);
  if (!number) return base::fail("Xvfb named no display: " + session->xvfb_->output());
  session->display_ = ":" + *number;
  session->display_var_.emplace("DISPLAY", session->display_);
  if (options.window_manager) {
    session->window_manager_ = base::testing::ChildProcess::spawn({"openbox", "--sm-disable"});
    if (!session->window_manager_) return base::fail("openbox cannot start");
    const std::string display = session->display_;
    TRY(session->wait_for("the window manager", [&] {
      base::testing::Outcome o = base::testing::run({"xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"}, 10s);
      return o.status == 0 && o.output.find("window id") != std::string::npos;
    }));
  }
  return session;
}

XSession::~XSession() {
  compositor_.reset();
  tray_.reset();
  window_manager_.reset();
  xvfb_.reset();
}

base::Result<void> XSession::wait_for(const std::string& what, const std::function<bool()>& done) const {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return base::fail(what + " did not start in time");
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

bool XSession::selection_owned(const std::string& selection) const {
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  bool owned = false;
  if (!xcb_connection_has_error(c)) {
    std::unique_ptr<xcb_intern_atom_reply_t, Free<xcb_intern_atom_reply_t>> atom(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(selection.size()), selection.data()), nullptr));
    if (atom) {
      std::unique_ptr<xcb_get_selection_owner_reply_t, Free<xcb_get_selection_owner_reply_t>> owner(
          xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
      owned = owner && owner->owner != XCB_NONE;
    }
  }
  xcb_disconnect(c);
  return owned;
}

base::Result<void> XSession::start_tray_host() {
  tray_ = base::testing::ChildProcess::spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                              "--height", "24", "--SetDockType", "true", "--SetPartialStrut", "true",
                                              "--transparent", "false"});
  if (!tray_) return base::fail("trayer cannot start");
  return wait_for("the tray host", [&] { return selection_owned("_NET_SYSTEM_TRAY_S0"); });
}

void XSession::stop_tray_host() { tray_.reset(); }

base::Result<void> XSession::start_compositor() {
  compositor_ = base::testing::ChildProcess::spawn({"xcompmgr"});
  if (!compositor_) return base::fail("xcompmgr cannot start");
  return wait_for("the compositing manager", [&] { return selection_owned("_NET_WM_CM_S0"); });
}

void XSession::stop_compositor() {
  compositor_.reset();
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (selection_owned("_NET_WM_CM_S0") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
}

base::testing::Outcome XSession::run(const std::vector<std::string>& args) { return base::testing::run(args, 30s); }

}  // namespace win32::testing
