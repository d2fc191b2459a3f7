/*
 * Runs a headless X session for tests: Xvfb on a display it chooses, and optionally openbox, which
 * is waited for until it manages a probe window. Tray host and compositor start on request, each
 * counted as ready once it owns its screen-0 selection. DISPLAY points at the session while it
 * lives, and the destructor stops the children, clients before the server. Each wait polls every
 * 20 ms and ends after kStartTimeout.
 */
#include "platform/win32/testing/x_session.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <xcb/xcb.h>

namespace win32::testing {

namespace {

using namespace std::chrono_literals;

// The limit for every start and stop wait below.
constexpr auto kStartTimeout = 30s;

template <typename T>
struct Free {
  // xcb replies are allocated with malloc, so they are released with free.
  void operator()(T* p) const { std::free(p); }
};

// only_if_exists is 0, so the atom is created when missing. A failed request gives XCB_NONE.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  std::unique_ptr<xcb_intern_atom_reply_t, Free<xcb_intern_atom_reply_t>> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : XCB_NONE;
}

}  // namespace

// Creates an unmapped 1 x 1 window on the root and maps it repeatedly until its WM_STATE property
// appears, which shows a window manager has taken it.
base::Result<void> wait_for_window_manager(const std::string& display, std::chrono::steady_clock::duration timeout) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(display.c_str(), nullptr),
                                                                   &xcb_disconnect);
  if (xcb_connection_has_error(c.get())) return base::fail("cannot connect to " + display);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
  const xcb_atom_t wm_state = intern(c.get(), "WM_STATE");
  const xcb_window_t probe = xcb_generate_id(c.get());
  xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool managed = false;
  while (!managed && std::chrono::steady_clock::now() < deadline) {
    // Each map of the still unmapped window asks the window manager again.
    xcb_map_window(c.get(), probe);
    // Polls ten times at 20 ms, about 200 ms, before mapping again.
    for (int i = 0; i < 10 && !managed; ++i) {
      std::this_thread::sleep_for(20ms);
      std::unique_ptr<xcb_get_property_reply_t, Free<xcb_get_property_reply_t>> state(xcb_get_property_reply(
          c.get(), xcb_get_property(c.get(), 0, probe, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 2), nullptr));
      // A reply of type XCB_NONE means the property does not exist yet.
      managed = state && state->type != XCB_NONE;
    }
  }
  // The probe is destroyed and the request flushed whether or not the window manager answered.
  xcb_destroy_window(c.get(), probe);
  xcb_flush(c.get());
  if (!managed) return base::fail("the window manager did not manage a window in time");
  return {};
}

base::Result<std::unique_ptr<XSession>> XSession::start(const XSessionOptions& options) {
  std::unique_ptr<XSession> session(new XSession());
  // Xvfb picks a free display and names it on its output once it accepts clients.
  session->xvfb_ = base::testing::ChildProcess::spawn(
      {"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0",
       std::to_string(options.width) + "x" + std::to_string(options.height) + "x24", "-nolisten", "tcp"});
  // "-displayfd 1" makes Xvfb write its display number to standard output once it accepts clients.
  // TCP listening is off.
  if (!session->xvfb_) return base::fail("Xvfb cannot start");
  // Its warnings share the pipe.
  const std::optional<std::string> number = session->xvfb_->wait_for_number(kStartTimeout);
  if (!number) return base::fail("Xvfb named no display: " + session->xvfb_->output());
  session->display_ = ":" + *number;
  // From here on, programs started by the test connect to this display.
  session->display_var_.emplace("DISPLAY", session->display_);
  if (options.window_manager) {
    session->window_manager_ = base::testing::ChildProcess::spawn({"openbox", "--sm-disable"});
    if (!session->window_manager_) return base::fail("openbox cannot start");
    TRY(wait_for_window_manager(session->display_, kStartTimeout));
  }
  return session;
}

// Children stop in the reverse of their start order, so no client outlives Xvfb.
XSession::~XSession() {
  compositor_.reset();
  tray_.reset();
  window_manager_.reset();
  xvfb_.reset();
}

base::Result<void> XSession::wait_for(const std::string& what, const std::function<bool()>& done) const {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // done is checked before the deadline, so a condition already true returns at once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return base::fail(what + " did not start in time");
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

bool XSession::selection_owned(const std::string& selection) const {
  // Opens a fresh connection on each call; a failed connection counts as not owned.
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  bool owned = false;
  if (!xcb_connection_has_error(c)) {
    const xcb_atom_t atom = intern(c, selection);
    if (atom != XCB_NONE) {
      std::unique_ptr<xcb_get_selection_owner_reply_t, Free<xcb_get_selection_owner_reply_t>> owner(
          xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom), nullptr));
      owned = owner && owner->owner != XCB_NONE;
    }
  }
  xcb_disconnect(c);
  return owned;
}

base::Result<void> XSession::start_tray_host(int height) {
  tray_ = base::testing::ChildProcess::spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                              "--height", std::to_string(height), "--SetDockType", "true", "--SetPartialStrut", "true",
                                              "--transparent", "false"});
  if (!tray_) return base::fail("trayer cannot start");
  // The tray host is ready once it owns the system tray selection for screen 0.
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
  // Waits until the compositor releases its selection, and returns quietly if the limit passes.
  while (selection_owned("_NET_WM_CM_S0") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
}

// Runs the command with a 30 second limit.
base::testing::Outcome XSession::run(const std::vector<std::string>& args) { return base::testing::run(args, 30s); }

}  // namespace win32::testing
