// The desktop program on a real X server (Xvfb with a window manager) in a network namespace
// of its own, with a fresh LOCALAPPDATA, a test phone streaming to it over loopback, and
// second instances handing off to it. The test reads the screen and the window through Xlib.
//
// Skips without root (network namespaces), Xvfb or openbox. Every process is ended on every
// path: ChildProcess kills and reaps what still runs when it is dropped.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child_process.h"
#include "base/testing/netns.h"
#include "base/testing/temp_folder.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

// Waits up to `timeout` for `done`, polling.
template <typename F>
bool eventually(F done, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A connection to the test's X server.
class XClient {
 public:
  explicit XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (display_) XCloseDisplay(display_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  explicit operator bool() const { return display_ != nullptr; }

  // The client window titled `title` (WM_NAME or _NET_WM_NAME), at any depth.
  std::optional<Window> find(const std::string& title) { return find_below(DefaultRootWindow(display_), title); }

  std::optional<Rect> rect(Window w) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display_, w, &attrs)) return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return Rect{x, y, attrs.width, attrs.height};
  }

  bool viewable(Window w) {
    XWindowAttributes attrs{};
    return XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable;
  }

  void iconify(Window w) {
    XIconifyWindow(display_, w, DefaultScreen(display_));
    XFlush(display_);
  }

  // What a window manager sends when the user closes the window.
  void request_close(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
  }

  // The screen's pixels in `r` as RGB triples.
  std::vector<uint32_t> capture(const Rect& r) {
    std::vector<uint32_t> out;
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), r.x, r.y, static_cast<unsigned>(r.width),
                  static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    if (!image) return out;
    for (int y = 0; y < r.height; ++y) {
      for (int x = 0; x < r.width; ++x) out.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    }
    XDestroyImage(image);
    return out;
  }

 private:
  std::optional<std::string> title_of(Window w) {
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, net_name, 0, 256, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      std::string text(reinterpret_cast<char*>(data), count);
      XFree(data);
      return text;
    }
    char* name = nullptr;
    if (XFetchName(display_, w, &name) && name) {
      std::string text(name);
      XFree(name);
      return text;
    }
    return std::nullopt;
  }

  std::optional<Window> find_below(Window parent, const std::string& title) {
    Window root = 0;
    Window up = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return std::nullopt;
    std::vector<Window> list(children, children + count);
    if (children) XFree(children);
    for (Window w : list) {
      if (title_of(w) == title) return w;
    }
    for (Window w : list) {
      if (auto found = find_below(w, title)) return found;
    }
    return std::nullopt;
  }

  Display* display_;
};

// Colours of the phone's test picture: saturated bars, told apart by their hue.
size_t saturated_colours(const std::vector<uint32_t>& pixels) {
  std::set<uint32_t> hues;
  for (uint32_t p : pixels) {
    const int r = static_cast<int>(p >> 16 & 0xFF);
    const int g = static_cast<int>(p >> 8 & 0xFF);
    const int b = static_cast<int>(p & 0xFF);
    if (std::max({r, g, b}) - std::min({r, g, b}) < 96) continue;
    hues.insert(static_cast<uint32_t>((r > 127) << 2 | (g > 127) << 1 | (b > 127)));
  }
  return hues.size();
}

class ShellE2e : public base::testing::NetnsTest {
 protected:
  ShellE2e() : NetnsTest(NETNS_SCRIPT, "tovra-shell") {}

  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    xvfb_ = ChildProcess::spawn(
        in_namespace(desktop_ns(), {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"}));
    if (!xvfb_) GTEST_SKIP() << "Xvfb cannot start";
    auto number = xvfb_->wait_for_line_starting("", 30s);
    if (!number || number->empty()) GTEST_SKIP() << "Xvfb named no display: " << xvfb_->output();
    display_ = ":" + *number;
    wm_ = ChildProcess::spawn(in_namespace(desktop_ns(), {"env", "DISPLAY=" + display_, "openbox", "--sm-disable"}));
    if (!wm_) GTEST_SKIP() << "openbox cannot start";
    x_.emplace(display_);
    ASSERT_TRUE(*x_) << "cannot open " << display_;
    ASSERT_TRUE(eventually(
        [&] {
          return base::testing::run({"env", "DISPLAY=" + display_, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, 10s)
                     .output.find("window id") != std::string::npos;
        },
        30s))
        << "the window manager did not come up: " << wm_->output();
  }

  // The program in the desktop namespace on the test's display with `data` as LOCALAPPDATA.
  std::vector<std::string> tovra(const std::filesystem::path& data, std::vector<std::string> args) {
    std::vector<std::string> command{"env", "DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb",
                                      "LOCALAPPDATA=" + data.string(), "TOVRA_TRACE=1", TOVRA_PATH};
    command.insert(command.end(), args.begin(), args.end());
    return in_namespace(desktop_ns(), command);
  }

  // A second instance: it must end with 0 at once and leave its own data folder untouched.
  void hand_off(std::vector<std::string> args) {
    base::testing::TempFolder data("tovra-second");
    const base::testing::Outcome outcome = base::testing::run(tovra(data.path(), std::move(args)), 30s);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(std::filesystem::is_empty(data.path())) << "the second instance touched its preferences";
  }

  std::optional<Rect> stable_rect(Window w) {
    std::optional<Rect> last;
    std::optional<Rect> now;
    eventually(
        [&] {
          last = now;
          now = x_->rect(w);
          std::this_thread::sleep_for(150ms);
          return now && now == last;
        },
        15s);
    return now;
  }

  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> wm_;
  std::string display_;
  std::optional<XClient> x_;
  base::testing::TempFolder data_{"tovra-shell-e2e"};
};

constexpr Rect kPill{(1280 - 72) / 2, 8, 72, 32};

TEST_F(ShellE2e, ShowsTheLivePictureAndFollowsHandOffs) {
  const auto pairing = data_.path() / "pairing";
  auto desktop = ChildProcess::spawn(
      tovra(data_.path() / "local", {"--bind-ip", "127.0.0.1", "--pairing-file", pairing.string(), "--minimized"}));
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pairing); }, 60s)) << desktop->output();

  std::optional<Window> w;
  ASSERT_TRUE(eventually([&] { return (w = x_->find("Tovra")).has_value(); }, 30s)) << desktop->output();
  EXPECT_EQ(stable_rect(*w), kPill) << "the resting pill at the top centre";

  auto phone = ChildProcess::spawn(
      in_namespace(desktop_ns(), {PHONE_SIM_PATH, "--pairing-file", pairing.string(), "--seconds", "120"}));
  ASSERT_TRUE(phone);
  ASSERT_TRUE(desktop->wait_for_line_starting("phone connected", 60s)) << desktop->output() << phone->output();

  // A second instance with --expanded reveals the island, which shows the picture.
  hand_off({"--expanded"});
  std::optional<Rect> open;
  ASSERT_TRUE(eventually(
      [&] {
        open = stable_rect(*w);
        return open && open->height > 100 && saturated_colours(x_->capture(*open)) >= 3;
      },
      60s))
      << "no test picture in the revealed island " << (open ? *open : Rect{}) << "\n"
      << desktop->output();

  // Without switches it puts the island to rest.
  hand_off({});
  EXPECT_TRUE(eventually([&] { return stable_rect(*w) == kPill; }, 20s)) << *x_->rect(*w);

  // Minimised, a reveal restores and expands the island, and the next passes keep it.
  x_->iconify(*w);
  ASSERT_TRUE(eventually([&] { return !x_->viewable(*w); }, 20s));
  hand_off({"--expanded"});
  ASSERT_TRUE(eventually([&] { return x_->viewable(*w); }, 20s));
  std::this_thread::sleep_for(500ms);
  auto revealed = stable_rect(*w);
  ASSERT_TRUE(revealed);
  EXPECT_GT(revealed->height, 100) << *revealed;

  // A close request ends the program through its normal exit, the worker stopped.
  x_->request_close(*w);
  EXPECT_EQ(desktop->finish(60s), 0) << desktop->output();
}

TEST_F(ShellE2e, ExitAfterEndsWithZero) {
  auto desktop = ChildProcess::spawn(tovra(data_.path(), {"--bind-ip", "127.0.0.1", "--exit-after", "2"}));
  ASSERT_TRUE(desktop);
  const auto started = Clock::now();
  EXPECT_EQ(desktop->finish(60s), 0) << desktop->output();
  EXPECT_GE(Clock::now() - started, 2s);
}

}  // namespace
}  // namespace shell
