// Test support: a connection to a test's X server that finds windows by title, reads their
// rectangles and state, asks them to close or minimise, and reads the screen's pixels.
// Kept apart from Xlib's headers, whose macros clash with other code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace shell::testing {

using Window = unsigned long;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

class XClient {
 public:
  // Connects to `display`; from inside the network namespace `netns` when one is named.
  explicit XClient(const std::string& display, const std::string& netns = "");
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  explicit operator bool() const { return display_ != nullptr; }

  // The program's window titled `title` (_NET_WM_NAME or WM_NAME) whose class is the UI
  // layer's, at any depth of the tree.
  std::optional<Window> find(const std::string& title);
  // Every such window that is mapped (the main window, the tray icon, an open menu, ...).
  std::vector<Window> find_all(const std::string& title);
  // On the root, physical pixels.
  std::optional<Rect> rect(Window w);
  // The window's bounding shape (XShape) as rectangles in its own pixels, in the server's
  // order; empty when the window has none or is gone.
  std::vector<Rect> shape(Window w);
  bool viewable(Window w);
  void iconify(Window w);
  // What a window manager sends when the user closes the window.
  void request_close(Window w);
  // The screen's pixels in `r`, 0xRRGGBB row by row.
  std::vector<uint32_t> capture(const Rect& r);

 private:
  std::optional<std::string> title_of(Window w);
  std::optional<std::string> class_of(Window w);
  std::optional<Window> find_below(Window parent, const std::string& title);
  void collect_below(Window parent, const std::string& title, std::vector<Window>& out);

  void* display_;
};

// Waits up to `timeout` for `done`, polling every 50 ms.
template <typename F>
bool eventually(F done, std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// How many colours of the phone's test picture (saturated bars, told apart by their hue) the
// pixels hold.
size_t saturated_colours(const std::vector<uint32_t>& pixels);

// The window's rectangle once two reads 150 ms apart agree (up to 15 s), or the last read.
std::optional<Rect> stable_rect(XClient& x, Window w);

}  // namespace shell::testing
