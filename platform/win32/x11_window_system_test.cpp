// The single-instance search on a real X server with no window manager (Xvfb alone): no
// window carries WM_STATE there, and the program's main window is a plain mapped child of the
// root. Skips when Xvfb cannot start.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "platform/win32/testing/x_session.h"
#include "platform/win32/window.h"

namespace win32 {
namespace {

// Raw windows with the properties the search checks: class "Tovra", a title, this host and
// this process.
class Windows {
 public:
  Windows() : c_(xcb_connect(nullptr, nullptr)) { root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }
  ~Windows() { xcb_disconnect(c_); }

  // Later windows are stacked above earlier ones; the search looks at the topmost first.
  xcb_window_t add(const std::string& title, bool mapped, bool override_redirect = false,
                   xcb_window_t parent = XCB_NONE, const std::string& wm_class = "Tovra") {
    const xcb_window_t w = xcb_generate_id(c_);
    const uint32_t redirect = override_redirect ? 1 : 0;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, parent == XCB_NONE ? root_ : parent, 0, 0, 20, 20, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &redirect);
    const std::string classes = wm_class + '\0' + wm_class + '\0';
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string machine = host;
    const auto pid = static_cast<uint32_t>(getpid());
    set(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, classes.data(), static_cast<uint32_t>(classes.size()));
    set(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.data(), static_cast<uint32_t>(title.size()));
    set(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8, machine.data(), static_cast<uint32_t>(machine.size()));
    set(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &pid, 1);
    if (mapped) xcb_map_window(c_, w);
    sync();
    return w;
  }

  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }
  void set(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, uint8_t format, const void* data, uint32_t n) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, property, type, format, n, data);
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
};

// A second start without a window manager finds the running instance's main window, and only
// that: not the tray icon (unmapped until a tray docks it, then inside the tray's panel) nor
// its open menu (override-redirect), which carry the same class, title and process.
TEST(FindWindowWithoutWindowManager, FindsTheMappedTopLevelWindowOnly) {
  auto session = testing::XSession::start({.window_manager = false});
  if (!session) GTEST_SKIP() << session.error().text();
  Windows windows;
  const xcb_window_t main = windows.add("Tovra", true);
  windows.add("Tovra", false);                                  // an undocked tray icon
  windows.add("Tovra", true, true);                             // the open tray menu
  const xcb_window_t panel = windows.add("panel", true, false, XCB_NONE, "Panel");
  windows.add("Tovra", true, false, panel);                     // the icon docked in a panel
  EXPECT_EQ(FindWindowW(L"Tovra", L"Tovra"), hwnd_from_native(main));
  EXPECT_EQ(FindWindowW(L"Tovra", L"Tovr"), nullptr);
  windows.destroy(main);
  EXPECT_EQ(FindWindowW(L"Tovra", L"Tovra"), nullptr);
}

}  // namespace
}  // namespace win32
