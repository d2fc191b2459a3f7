// UI windows as the window calls of platform/win32 see them, on a real X server: Xvfb with
// the openbox window manager. Skips when the session cannot start.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "base/env.h"
#include "platform/win32/testing/x_session.h"
#include "platform/win32/window.h"
#include "ui/ui.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
using win32::HWND;

win32::testing::XSession* g_session = nullptr;
App* g_app = nullptr;

class XEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    auto session = win32::testing::XSession::start({});
    if (!session) {
      skip_reason_ = session.error().text();
      return;
    }
    session_ = std::move(*session);
    platform_.emplace("QT_QPA_PLATFORM", "xcb");
    auto app = App::create();
    if (!app) {
      skip_reason_ = app.error().text();
      return;
    }
    app_ = std::move(*app);
    g_session = session_.get();
    g_app = app_.get();
  }
  void TearDown() override {
    g_app = nullptr;
    app_.reset();
    g_session = nullptr;
    session_.reset();
  }
  static inline std::string skip_reason_;

 private:
  std::unique_ptr<win32::testing::XSession> session_;
  std::optional<base::ScopedEnvVar> platform_;
  std::unique_ptr<App> app_;
};

const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new XEnvironment);
  return true;
}();

struct Blank {
  AnyElement render(Window&, Context<Blank>&) { return into_element(div().size_full().bg(rgb(0x2060c0))); }
};

// Paints nothing: what lies under the content shows.
struct Empty {
  AnyElement render(Window&, Context<Empty>&) { return into_element(div().size_full()); }
};

std::string hex_id(HWND hwnd) { return std::to_string(win32::native_from_hwnd(hwnd)); }

// What the subclass saw.
std::vector<std::pair<win32::UINT, win32::WPARAM>> g_messages;

win32::LRESULT record_proc(HWND hwnd, win32::UINT message, win32::WPARAM wparam, win32::LPARAM lparam, win32::UINT_PTR,
                           win32::DWORD_PTR) {
  if (message == win32::WM_SIZE || message == win32::WM_NCDESTROY) g_messages.emplace_back(message, wparam);
  return win32::DefSubclassProc(hwnd, message, wparam, lparam);
}

size_t count(win32::UINT message, win32::WPARAM wparam) {
  size_t n = 0;
  for (const auto& [m, w] : g_messages) n += m == message && w == wparam;
  return n;
}

class NativeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_app) GTEST_SKIP() << "no X session: " << XEnvironment::skip_reason_;
    g_messages.clear();
  }
  void TearDown() override {
    if (g_app && handle_.id) g_app->close_window(handle_);
    if (g_app) settle();
  }

  // Opens a shown window and waits until it is mapped and framed.
  HWND open(const std::string& title, bool activates = true, Bounds bounds = Bounds{{200, 100}, {160, 90}},
            bool see_through = false) {
    WindowOptions options;
    options.transparent_when_composited = see_through;
    options.bounds = bounds;
    options.title = title;
    options.kind = WindowKind::PopUp;
    options.activates = activates;
    options.focus = false;
    // As the main window: only the program sizes it.
    options.movable = false;
    options.resizable = false;
    options.minimizable = false;
    auto opened = g_app->open_window(options, [see_through](Window&, App& app) {
      if (see_through) return AnyView(app.new_entity<Empty>([](Context<Empty>&) { return Empty{}; }));
      return AnyView(app.new_entity<Blank>([](Context<Blank>&) { return Blank{}; }));
    });
    EXPECT_TRUE(opened);
    if (!opened) return nullptr;
    handle_ = *opened;
    HWND hwnd = win32::hwnd_from_native(g_app->window(handle_)->native_handle());
    wait_until([&] { return viewable(hwnd); });
    return hwnd;
  }

  bool wait_until(const std::function<bool()>& done, base::Duration timeout = 10s) {
    return g_app->run_until(done, timeout);
  }
  void settle() { g_app->run_until([] { return false; }, 100ms); }

  static std::string tool(const std::vector<std::string>& args) { return g_session->run(args).output; }
  static bool viewable(HWND hwnd) {
    return tool({"xwininfo", "-id", hex_id(hwnd)}).find("IsViewable") != std::string::npos;
  }

  WindowHandle handle_;
};

TEST_F(NativeWindowTest, FindWindowFindsTheUiWindowByItsClassAndExactTitle) {
  HWND hwnd = open("Tovra");
  ASSERT_TRUE(hwnd);
  EXPECT_EQ(win32::FindWindowW(win32::to_wide(kWindowClass).c_str(), L"Tovra"), hwnd);
  EXPECT_EQ(win32::FindWindowW(win32::to_wide(kWindowClass).c_str(), L"Tovr"), nullptr);
  EXPECT_EQ(win32::FindWindowW(L"tovra", L"Tovra"), nullptr) << "the class compares exactly";
}

// Where a fake window goes.
enum class Placement : uint8_t {
  Unmapped,          // never shown: withdrawn
  Managed,           // mapped as a top-level; returns once the window manager manages it
  OverrideRedirect,  // mapped past the window manager, as an open menu
  Embedded,          // mapped inside another client's window, as a tray icon docked in a panel
};

// Raw client windows that pretend to be the program's, with the properties of a check.
class FakeWindows {
 public:
  FakeWindows() : c_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~FakeWindows() { xcb_disconnect(c_); }

  // `parent` is the client window an Embedded window goes into.
  xcb_window_t add(const std::string& title, const std::string& machine, std::optional<uint32_t> pid,
                   Placement placement = Placement::Managed, xcb_window_t parent = XCB_NONE) {
    return add_window(std::string(kWindowClass), title, machine, pid, placement, parent);
  }

  // A managed window of another program, put above every other managed window.
  xcb_window_t add_panel() {
    const xcb_window_t w = add_window("Panel", "panel", "", std::nullopt, Placement::Managed, XCB_NONE);
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_aux_sync();
    return w;
  }

  // Whether `upper` is above `lower` in the window manager's stacking list.
  bool stacked_above(xcb_window_t upper, xcb_window_t lower) {
    const std::vector<uint32_t> list = cardinals(root_, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
    const auto u = std::find(list.begin(), list.end(), upper);
    const auto l = std::find(list.begin(), list.end(), lower);
    return u != list.end() && l != list.end() && u > l;
  }

  // A WM_STATE of the window's own, as one left from an earlier life as a managed window.
  void claim_normal_state(xcb_window_t w) {
    const uint32_t state[2] = {1, XCB_NONE};
    set(w, atom("WM_STATE"), atom("WM_STATE"), 32, state, 2);
    xcb_aux_sync();
  }

  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    xcb_aux_sync();
  }

 private:
  xcb_window_t add_window(const std::string& wm_class_name, const std::string& title, const std::string& machine,
                          std::optional<uint32_t> pid, Placement placement, xcb_window_t parent) {
    const xcb_window_t w = xcb_generate_id(c_);
    const uint32_t override_redirect = placement == Placement::OverrideRedirect ? 1 : 0;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, placement == Placement::Embedded ? parent : root_, 0, 0, 10, 10,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                      &override_redirect);
    const std::string wm_class = wm_class_name + '\0' + wm_class_name + '\0';
    set(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wm_class.data(), static_cast<uint32_t>(wm_class.size()));
    set(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.data(), static_cast<uint32_t>(title.size()));
    set(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8, machine.data(), static_cast<uint32_t>(machine.size()));
    if (pid) set(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &*pid, 1);
    if (placement != Placement::Unmapped) xcb_map_window(c_, w);
    xcb_aux_sync();
    if (placement == Placement::Managed) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (cardinals(w, atom("WM_STATE"), atom("WM_STATE")).empty() && std::chrono::steady_clock::now() < until) {
        usleep(10'000);
      }
      EXPECT_FALSE(cardinals(w, atom("WM_STATE"), atom("WM_STATE")).empty()) << "the window manager did not manage it";
    }
    return w;
  }

  std::vector<uint32_t> cardinals(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, property, type, 0, 4096), nullptr);
    std::vector<uint32_t> values;
    if (r && r->format == 32) {
      const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
      values.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    free(r);
    return values;
  }

  void xcb_aux_sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = r->atom;
    free(r);
    return a;
  }
  void set(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, uint8_t format, const void* data, uint32_t n) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, property, type, format, n, data);
  }
  xcb_connection_t* c_;
  xcb_window_t root_;
};

// A child that stays alive until killed, optionally as another user.
pid_t sleeper(bool other_user) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (other_user && setuid(65534) != 0) _exit(1);
    pause();
    _exit(0);
  }
  return pid;
}

TEST_F(NativeWindowTest, FindWindowIgnoresWindowsOfDeadProcessesOtherHostsAndOtherUsers) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  const pid_t other = getuid() == 0 ? sleeper(true) : 1;  // pid 1 is root's when we are not
  // Wait until the zombie is one (and the other user's child has dropped its rights).
  wait_until([&] {
    std::ifstream stat("/proc/" + std::to_string(zombie) + "/stat");
    std::string line;
    std::getline(stat, line);
    struct stat st {};
    return line.find(") Z") != std::string::npos &&
           ::stat(("/proc/" + std::to_string(other)).c_str(), &st) == 0 && st.st_uid != getuid();
  });

  FakeWindows fakes;
  fakes.add("Tovra fake", host, static_cast<uint32_t>(dead));
  fakes.add("Tovra fake", host, static_cast<uint32_t>(zombie));
  fakes.add("Tovra fake", host, static_cast<uint32_t>(other));
  fakes.add("Tovra fake", std::string(host) + "-elsewhere", static_cast<uint32_t>(getpid()));
  fakes.add("Tovra fake", host, std::nullopt);
  EXPECT_EQ(win32::FindWindowW(win32::to_wide(kWindowClass).c_str(), L"Tovra fake"), nullptr);
  fakes.add("Tovra fake", host, static_cast<uint32_t>(getpid()));
  EXPECT_NE(win32::FindWindowW(win32::to_wide(kWindowClass).c_str(), L"Tovra fake"), nullptr);

  waitpid(zombie, nullptr, 0);
  if (other != 1) {
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
  }
}

// A second start hands off to the main window only: the program's other windows carry the
// same class, title and process (the docked tray icon, the open tray menu), and a stale
// WM_STATE does not make them top-level windows.
TEST_F(NativeWindowTest, FindWindowFindsOnlyAManagedTopLevelWindow) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const auto pid = static_cast<uint32_t>(getpid());
  const std::wstring window_class = win32::to_wide(kWindowClass);
  struct Case {
    const char* name;
    Placement placement;
    bool stale_state;
  };
  const Case cases[] = {
      {"never mapped", Placement::Unmapped, false},
      {"override-redirect, as an open menu", Placement::OverrideRedirect, true},
      {"embedded in a panel stacked above, as a docked tray icon", Placement::Embedded, false},
      {"embedded with a state of its own", Placement::Embedded, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows fakes;
    const xcb_window_t main = fakes.add("Tovra managed", host, pid);
    const xcb_window_t panel = fakes.add_panel();
    ASSERT_TRUE(wait_until([&] { return fakes.stacked_above(panel, main); }));
    const xcb_window_t decoy = fakes.add("Tovra managed", host, pid, c.placement, panel);
    if (c.stale_state) fakes.claim_normal_state(decoy);
    EXPECT_EQ(win32::FindWindowW(window_class.c_str(), L"Tovra managed"), win32::hwnd_from_native(main));
    fakes.destroy(main);
    EXPECT_EQ(win32::FindWindowW(window_class.c_str(), L"Tovra managed"), nullptr);
  }
}

TEST_F(NativeWindowTest, PropertiesSetByAnotherProcessAreTakenOnce) {
  HWND hwnd = open("Tovra props");
  ASSERT_TRUE(hwnd);
  auto set = g_session->run({"xprop", "-id", hex_id(hwnd), "-f", "Tovra.RestingRequested", "32c", "-set",
                             "Tovra.RestingRequested", "1"});
  ASSERT_EQ(set.status, 0) << set.output;
  EXPECT_EQ(win32::RemovePropW(hwnd, L"Tovra.RevealRequested"), nullptr);
  EXPECT_EQ(win32::RemovePropW(hwnd, L"Tovra.RestingRequested"), reinterpret_cast<win32::HANDLE>(1))
      << "set before the first take of another property";
  EXPECT_EQ(win32::RemovePropW(hwnd, L"Tovra.RestingRequested"), nullptr);
  // Set again once the window is being watched: the next takes see it (the change reaches
  // this process as a notification), once.
  for (const char* value : {"2", "3"}) {
    SCOPED_TRACE(value);
    set = g_session->run({"xprop", "-id", hex_id(hwnd), "-f", "Tovra.RestingRequested", "32c", "-set",
                          "Tovra.RestingRequested", value});
    ASSERT_EQ(set.status, 0) << set.output;
    win32::HANDLE taken = nullptr;
    EXPECT_TRUE(wait_until([&] { return (taken = win32::RemovePropW(hwnd, L"Tovra.RestingRequested")) != nullptr; }));
    EXPECT_EQ(taken, reinterpret_cast<win32::HANDLE>(std::atoi(value)));
    EXPECT_EQ(win32::RemovePropW(hwnd, L"Tovra.RestingRequested"), nullptr);
  }

  ASSERT_TRUE(win32::SetPropW(hwnd, L"Tovra.RevealRequested", reinterpret_cast<win32::HANDLE>(1)));
  EXPECT_NE(tool({"xprop", "-id", hex_id(hwnd), "Tovra.RevealRequested"}).find("= 1"), std::string::npos);
}

TEST_F(NativeWindowTest, MinimisingReachesTheSubclassOnceAndRestoringBringsTheWindowBack) {
  HWND hwnd = open("Tovra minimise");
  ASSERT_TRUE(hwnd);
  ASSERT_TRUE(win32::SetWindowSubclass(hwnd, record_proc, 0x544F5652, 0));

  win32::ShowWindow(hwnd, win32::SW_MINIMIZE);
  EXPECT_TRUE(wait_until([&] { return win32::IsIconic(hwnd) && !viewable(hwnd); }));
  settle();
  EXPECT_EQ(count(win32::WM_SIZE, win32::SIZE_MINIMIZED), 1u) << "Qt's second report is no second minimise";
  EXPECT_TRUE(win32::IsWindowVisible(hwnd)) << "minimised windows stay visible, as on Windows";

  win32::ShowWindow(hwnd, win32::SW_RESTORE);
  EXPECT_TRUE(wait_until([&] { return !win32::IsIconic(hwnd) && viewable(hwnd); }));

  // Minimised from outside (a taskbar, the keyboard) once its style allows it, as the main
  // window's does: the subclass hears it too.
  win32::SetWindowLongPtrW(hwnd, win32::GWL_STYLE, win32::WS_POPUP | win32::WS_SYSMENU | win32::WS_MINIMIZEBOX);
  settle();
  g_messages.clear();
  g_session->run({"xdotool", "windowminimize", hex_id(hwnd)});
  EXPECT_TRUE(wait_until([&] { return count(win32::WM_SIZE, win32::SIZE_MINIMIZED) == 1; }));
  EXPECT_TRUE(win32::IsIconic(hwnd));
  win32::ShowWindow(hwnd, win32::SW_SHOWNOACTIVATE);
  EXPECT_TRUE(wait_until([&] { return !win32::IsIconic(hwnd) && viewable(hwnd); }));

  // Closing the window delivers its last message while the subclass is still installed.
  g_app->close_window(handle_);
  handle_ = {};
  EXPECT_TRUE(wait_until([&] { return count(win32::WM_NCDESTROY, 0) == 1; }));
}

// A loop asleep while the window is out of sight hears of its restore: a second start's restore
// from outside, or the user's from a taskbar.
TEST_F(NativeWindowTest, MinimiseAndRestoreReachTheActivityListener) {
  HWND hwnd = open("Tovra activity");
  ASSERT_TRUE(hwnd);
  int heard = 0;
  g_app->window(handle_)->on_activity([&] { ++heard; });
  win32::ShowWindow(hwnd, win32::SW_MINIMIZE);
  ASSERT_TRUE(wait_until([&] { return win32::IsIconic(hwnd) && !viewable(hwnd); }));
  settle();
  EXPECT_GE(heard, 1) << "the minimise";
  heard = 0;
  g_session->run({"xdotool", "windowmap", hex_id(hwnd)});
  ASSERT_TRUE(wait_until([&] { return !win32::IsIconic(hwnd) && viewable(hwnd); }));
  EXPECT_TRUE(wait_until([&] { return heard >= 1; })) << "the restore from outside";
  g_app->window(handle_)->on_activity(nullptr);
}

TEST_F(NativeWindowTest, SetWindowPosMovesAndSizesInPhysicalPixelsOnTheWindowsMonitor) {
  HWND hwnd = open("Tovra geometry");
  ASSERT_TRUE(hwnd);
  ASSERT_TRUE(win32::SetWindowPos(hwnd, win32::HWND_TOPMOST, 604, 8, 72, 32,
                                  win32::SWP_NOACTIVATE | win32::SWP_NOOWNERZORDER));
  win32::RECT rect{};
  EXPECT_TRUE(wait_until([&] {
    return win32::GetWindowRect(hwnd, &rect) && rect == win32::RECT{604, 8, 676, 40} &&
           tool({"xdotool", "getwindowgeometry", hex_id(hwnd)}).find("Geometry: 72x32") != std::string::npos;
  })) << rect.left << "," << rect.top << " " << rect.right << "," << rect.bottom;
  EXPECT_NE(tool({"xprop", "-id", hex_id(hwnd), "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE"), std::string::npos);

  // Growing again, as the island does when it expands.
  ASSERT_TRUE(win32::SetWindowPos(hwnd, win32::HWND_TOPMOST, 414, 8, 452, 250,
                                  win32::SWP_NOACTIVATE | win32::SWP_NOOWNERZORDER));
  EXPECT_TRUE(wait_until([&] {
    return win32::GetWindowRect(hwnd, &rect) && rect == win32::RECT{414, 8, 866, 258} &&
           tool({"xdotool", "getwindowgeometry", hex_id(hwnd)}).find("Geometry: 452x250") != std::string::npos;
  })) << rect.left << "," << rect.top << " " << rect.right << "," << rect.bottom << "\n"
      << tool({"xdotool", "getwindowgeometry", hex_id(hwnd)}) << tool({"xprop", "-id", hex_id(hwnd), "WM_NORMAL_HINTS"});

  win32::MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(win32::GetMonitorInfoW(win32::MonitorFromWindow(hwnd, win32::MONITOR_DEFAULTTONEAREST), &info));
  EXPECT_EQ(info.rcMonitor, (win32::RECT{0, 0, 1280, 720}));
  EXPECT_EQ(info.rcWork, (win32::RECT{0, 0, 1280, 720}));
  EXPECT_EQ(info.dwFlags, win32::MONITORINFOF_PRIMARY);

  // The region is the window's shape: only the rounded rectangle is left of it.
  win32::HRGN region = win32::CreateRoundRectRgn(0, 0, 73, 33, 32, 32);
  EXPECT_NE(win32::SetWindowRgn(hwnd, region, win32::TRUE), 0);
  // As GDI's: the region leaves out its right and bottom edge.
  EXPECT_TRUE(wait_until([&] {
    return tool({"xwininfo", "-shape", "-id", hex_id(hwnd)}).find("Window shape extents:  72x32+0+0") != std::string::npos;
  })) << tool({"xwininfo", "-shape", "-id", hex_id(hwnd)});
}

TEST_F(NativeWindowTest, AWindowMadeTopmostWhileHiddenKeepsItsSubclassAndStylesUnderItsNewHandle) {
  HWND first = open("Tovra topmost");
  ASSERT_TRUE(first);
  ASSERT_TRUE(win32::SetWindowSubclass(first, record_proc, 1, 0));
  win32::SetWindowLongPtrW(first, win32::GWL_STYLE, win32::WS_POPUP | win32::WS_SYSMENU | win32::WS_MINIMIZEBOX);
  win32::ShowWindow(first, win32::SW_HIDE);
  ASSERT_TRUE(win32::SetWindowPos(first, win32::HWND_TOPMOST, 604, 8, 72, 32, win32::SWP_NOACTIVATE));
  win32::ShowWindow(first, win32::SW_SHOWNOACTIVATE);
  // Qt may have made a new X window for the stacking hint: the handle follows it.
  const HWND now = win32::hwnd_from_native(g_app->window(handle_)->native_handle());
  ASSERT_TRUE(wait_until([&] { return viewable(now); }));
  EXPECT_EQ(win32::FindWindowW(win32::to_wide(kWindowClass).c_str(), L"Tovra topmost"), now);
  EXPECT_EQ(win32::GetWindowLongPtrW(now, win32::GWL_STYLE), win32::WS_POPUP | win32::WS_SYSMENU | win32::WS_MINIMIZEBOX);

  ASSERT_TRUE(win32::SetWindowPos(now, win32::HWND_TOPMOST, 414, 8, 452, 250, win32::SWP_NOACTIVATE));
  EXPECT_TRUE(wait_until([&] {
    return tool({"xdotool", "getwindowgeometry", hex_id(now)}).find("Geometry: 452x250") != std::string::npos;
  }));
  g_session->run({"xdotool", "windowminimize", hex_id(now)});
  EXPECT_TRUE(wait_until([&] { return count(win32::WM_SIZE, win32::SIZE_MINIMIZED) == 1; }));
}

TEST_F(NativeWindowTest, PointerAndLeftButtonAreReadGloballyAnywhereOnTheScreen) {
  g_session->run({"xdotool", "mousemove", "1000", "600", "mousedown", "1"});
  win32::POINT p{};
  ASSERT_TRUE(win32::GetCursorPos(&p));
  EXPECT_EQ(p, (win32::POINT{1000, 600}));
  EXPECT_NE(win32::GetAsyncKeyState(win32::VK_LBUTTON) & 0x8000, 0);
  g_session->run({"xdotool", "mouseup", "1"});
  EXPECT_EQ(win32::GetAsyncKeyState(win32::VK_LBUTTON) & 0x8000, 0);
}

TEST_F(NativeWindowTest, HostBackdropAttributeNeedsACompositingManager) {
  HWND hwnd = open("Tovra backdrop");
  ASSERT_TRUE(hwnd);
  const win32::BOOL use = 1;
  EXPECT_EQ(win32::DwmSetWindowAttribute(hwnd, win32::DWMWA_USE_HOSTBACKDROPBRUSH, &use, sizeof use),
            win32::DWM_E_COMPOSITIONDISABLED);
  ASSERT_TRUE(g_session->start_compositor());
  EXPECT_EQ(win32::DwmSetWindowAttribute(hwnd, win32::DWMWA_USE_HOSTBACKDROPBRUSH, &use, sizeof use), win32::S_OK);
  g_session->stop_compositor();
  EXPECT_EQ(win32::DwmSetWindowAttribute(hwnd, win32::DWMWA_USE_HOSTBACKDROPBRUSH, &use, sizeof use),
            win32::DWM_E_COMPOSITIONDISABLED);
}

// The island asks to be see-through where a compositing manager can blend it: a 32-bit visual
// then, and the host backdrop as its ground once the attribute is set; without a manager an
// opaque window, as see-through pixels would show black.
TEST_F(NativeWindowTest, UnderACompositingManagerASeeThroughWindowShowsTheHostBackdrop) {
  const auto depth = [](HWND hwnd) {
    const std::string info = tool({"xwininfo", "-id", hex_id(hwnd)});
    const size_t at = info.find("Depth:");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
  };
  HWND hwnd = open("Tovra opaque", true, Bounds{{200, 100}, {160, 90}}, /*see_through=*/true);
  ASSERT_TRUE(hwnd);
  EXPECT_EQ(depth(hwnd), 24);
  g_app->close_window(handle_);
  handle_ = {};
  settle();

  ASSERT_TRUE(g_session->start_compositor());
  hwnd = open("Tovra see-through", true, Bounds{{200, 100}, {160, 90}}, /*see_through=*/true);
  ASSERT_TRUE(hwnd);
  EXPECT_EQ(depth(hwnd), 32);
  const win32::BOOL use = 1;
  EXPECT_EQ(win32::DwmSetWindowAttribute(hwnd, win32::DWMWA_USE_HOSTBACKDROPBRUSH, &use, sizeof use), win32::S_OK);
  Window* window = g_app->window(handle_);
  ASSERT_TRUE(window);
  const auto ground_alpha = [&] {
    const ImageData shot = window->snapshot();
    if (shot.pixels.empty()) return 0;
    const size_t middle = (static_cast<size_t>(shot.height / 2) * shot.width + shot.width / 2) * 4;
    return static_cast<int>(shot.pixels[middle + 3]);
  };
  // A dark, mostly covering ground that lets the desktop through.
  EXPECT_TRUE(wait_until([&] { return ground_alpha() > 160 && ground_alpha() < 255; })) << ground_alpha();

  // Rounded corners come from the alpha, smooth: the window shows whole and its corner pixels
  // fade out across the curve.
  win32::HRGN region = win32::CreateRoundRectRgn(0, 0, 161, 91, 40, 40);
  EXPECT_NE(win32::SetWindowRgn(hwnd, region, win32::TRUE), 0);
  const auto alpha_at = [&](int x, int y) {
    const ImageData shot = window->snapshot();
    if (shot.pixels.empty()) return -1;
    return static_cast<int>(shot.pixels[(static_cast<size_t>(y) * shot.width + x) * 4 + 3]);
  };
  EXPECT_TRUE(wait_until([&] { return alpha_at(0, 0) == 0; })) << alpha_at(0, 0);
  const int middle = alpha_at(80, 45);
  EXPECT_EQ(alpha_at(159, 89), 0);
  EXPECT_EQ(alpha_at(20, 0), middle) << "the straight edge is whole";
  // Along the diagonal the curve passes through a pixel partly covered.
  int partial = 0;
  for (int i = 0; i < 20; ++i) {
    const int a = alpha_at(i, i);
    if (a > 0 && a < middle) ++partial;
  }
  EXPECT_GE(partial, 1);
  EXPECT_NE(tool({"xwininfo", "-shape", "-id", hex_id(hwnd)}).find("No window shape defined"), std::string::npos)
      << tool({"xwininfo", "-shape", "-id", hex_id(hwnd)});
  g_session->stop_compositor();
}

TEST_F(NativeWindowTest, RestyledNoActivateWindowStaysShownAndCanStillBeActivated) {
  HWND hwnd = open("Tovra focus", /*activates=*/false);
  ASSERT_TRUE(hwnd);
  using namespace win32;
  const LONG_PTR ex = (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & ~(WS_EX_TOOLWINDOW | WS_EX_APPWINDOW | WS_EX_NOACTIVATE)) |
                      WS_EX_NOACTIVATE | WS_EX_APPWINDOW;
  SetWindowLongPtrW(hwnd, GWL_EXSTYLE, ex);
  const LONG_PTR style = (GetWindowLongPtrW(hwnd, GWL_STYLE) &
                          ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX)) |
                         WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;
  SetWindowLongPtrW(hwnd, GWL_STYLE, style);
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  settle();
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_TRUE(viewable(hwnd)) << "restyling must not hide the window";
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_EXSTYLE), ex);

  auto accepts_focus = [&] {
    return tool({"xprop", "-id", hex_id(hwnd), "WM_HINTS"}).find("input focus: True") != std::string::npos;
  };
  EXPECT_FALSE(accepts_focus());
  ASSERT_TRUE(SetForegroundWindow(hwnd));
  EXPECT_TRUE(wait_until([&] {
    // Until a window is active, xdotool prints a complaint instead of a number.
    const std::string active = tool({"xdotool", "getactivewindow"});
    char* end = nullptr;
    const unsigned long long id = std::strtoull(active.c_str(), &end, 10);
    return end != active.c_str() && id == native_from_hwnd(hwnd);
  }));

  // Once the focus has gone elsewhere, clicks no longer activate it, and it stays shown.
  g_session->run({"xdotool", "mousemove", "5", "700", "click", "1"});
  EXPECT_TRUE(wait_until([&] { return !accepts_focus(); }));
  settle();
  EXPECT_TRUE(viewable(hwnd));
}

// A window whose background and one small box take their colours from the test.
struct TwoColours {
  uint32_t* background;
  uint32_t* box;
  AnyElement render(Window&, Context<TwoColours>&) {
    return into_element(div().size_full().bg(rgb(*background)).child(
        div().absolute().top(10).left(20).w(30).h(12).bg(rgb(*box))));
  }
};

// The colour the server shows at a point of a window, as 0xRRGGBB.
uint32_t shown_colour(HWND hwnd, int x, int y) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_window_t>(win32::native_from_hwnd(hwnd)),
                       static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1, ~0u),
      nullptr);
  uint32_t pixel = 0;
  if (image && xcb_get_image_data_length(image) >= 4) std::memcpy(&pixel, xcb_get_image_data(image), 4);
  std::free(image);
  xcb_disconnect(c);
  return pixel & 0xFFFFFF;
}

// Small changes go to the server in the request, large ones through Qt's shared image: both
// must show the frame's pixels where they belong.
TEST_F(NativeWindowTest, FramesReachTheServerWhetherAFewPixelsOrTheWholeWindowChanged) {
  uint32_t background = 0x2060C0;
  uint32_t box = 0x102030;
  std::optional<Entity<TwoColours>> view;
  WindowOptions options;
  options.bounds = Bounds{{200, 100}, {400, 300}};
  options.title = "Tovra frames";
  options.kind = WindowKind::PopUp;
  options.focus = false;
  auto opened = g_app->open_window(options, [&](Window&, App& app) {
    view.emplace(app.new_entity<TwoColours>([&](Context<TwoColours>&) { return TwoColours{&background, &box}; }));
    return AnyView(*view);
  });
  ASSERT_TRUE(opened);
  handle_ = *opened;
  const HWND hwnd = win32::hwnd_from_native(g_app->window(handle_)->native_handle());
  ASSERT_TRUE(wait_until([&] { return viewable(hwnd) && shown_colour(hwnd, 5, 5) == background; }));

  box = 0xE0A040;
  view->notify(*g_app);
  EXPECT_TRUE(wait_until([&] { return shown_colour(hwnd, 25, 15) == box; }));
  EXPECT_EQ(shown_colour(hwnd, 5, 5), background);
  EXPECT_EQ(shown_colour(hwnd, 55, 15), background) << "the box's part went to its own place";

  background = 0x40C060;
  view->notify(*g_app);
  EXPECT_TRUE(wait_until([&] { return shown_colour(hwnd, 399, 299) == background; }));
  EXPECT_EQ(shown_colour(hwnd, 25, 15), box);
}

// Qt's tuning that the program sets for itself stays out of the programs it starts, and Qt's
// shared-memory images stay the user's choice.
TEST_F(NativeWindowTest, TheApplicationLeavesTheEnvironmentOfStartedProgramsAsItWas) {
  const std::vector<std::string> env = base::environment_for_children();
  for (const std::string& entry : env) {
    EXPECT_NE(entry.rfind("QT_QPA_UPDATE_IDLE_TIME=", 0), 0u) << entry;
    EXPECT_NE(entry.rfind("QT_XCB_NO_MITSHM=", 0), 0u) << entry;
  }
}

}  // namespace
}  // namespace ui
