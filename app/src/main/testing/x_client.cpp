/*
 * Walks the X window tree to find the program's top-level windows by title and class, and reads
 * their geometry, shape and screen pixels through one display connection. Each query goes straight
 * to the server, so a window that vanished mid-walk just yields nothing. stable_rect and
 * saturated_colours build on these reads for tests that wait for a window to settle or check what
 * it shows.
 */
#include "app/src/main/testing/x_client.h"

#include "base/testing/netns.h"

#include <algorithm>
#include <set>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace shell::testing {
namespace {

::Display* dpy(void* d) { return static_cast<::Display*>(d); }

// The class of the program's top-level windows; Qt's hidden helper windows carry the title
// but no class.
constexpr char kWindowClass[] = "Tovra";

// Windows come and go while the test looks at them; a call on a gone one just fails.
int ignore_errors(::Display*, XErrorEvent*) { return 0; }

}  // namespace

XClient::XClient(const std::string& display, const std::string& netns) : display_(nullptr) {
  // Set for the whole process before connecting, so a failed request on a gone window returns a
  // failure instead of Xlib's default handling; if the connection fails `display_` stays null and
  // the bool operator reads false.
  XSetErrorHandler(ignore_errors);
  if (netns.empty()) {
    display_ = XOpenDisplay(display.c_str());
    return;
  }
  // The connection is made from inside the namespace, where the server's abstract socket is;
  // outside it the same display number may name another server. The socket keeps its
  // namespace once made.
  base::testing::run_in_namespace(netns, [&] { display_ = XOpenDisplay(display.c_str()); });
}

XClient::~XClient() {
  if (display_) XCloseDisplay(dpy(display_));
}

std::optional<Window> XClient::find(const std::string& title) {
  return find_below(DefaultRootWindow(dpy(display_)), title);
}

std::vector<Window> XClient::find_all(const std::string& title) {
  std::vector<Window> out;
  collect_below(DefaultRootWindow(dpy(display_)), title, out);
  return out;
}

void XClient::collect_below(Window parent, const std::string& title, std::vector<Window>& out) {
  ::Window root = 0;
  ::Window up = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  // A parent that is gone or unreadable ends this branch quietly.
  if (!XQueryTree(dpy(display_), parent, &root, &up, &children, &count)) return;
  // The list is copied and freed before recursing, so no server buffer is held across the nested
  // queries.
  std::vector<Window> list(children, children + count);
  if (children) XFree(children);
  for (Window w : list) {
    // A match is still descended into, so nested matches are collected as well, in depth-first
    // order with each parent before its children.
    if (viewable(w) && title_of(w) == title && class_of(w) == kWindowClass) out.push_back(w);
    collect_below(w, title, out);
  }
}

std::optional<Rect> XClient::rect(Window w) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy(display_), w, &attrs)) return std::nullopt;
  int x = 0;
  int y = 0;
  ::Window child = 0;
  // Translating the window's origin onto the root gives its absolute position, even when a window
  // manager has reparented it.
  XTranslateCoordinates(dpy(display_), w, DefaultRootWindow(dpy(display_)), 0, 0, &x, &y, &child);
  return Rect{x, y, attrs.width, attrs.height};
}

std::vector<Rect> XClient::shape(Window w) {
  int count = 0;
  int ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy(display_), w, ShapeBounding, &count, &ordering);
  std::vector<Rect> out;
  // The server's short coordinates and unsigned sizes are widened to int; with no shape, `count`
  // stays 0 and nothing is added.
  for (int i = 0; i < count; ++i) out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  if (rects) XFree(rects);
  return out;
}

bool XClient::viewable(Window w) {
  XWindowAttributes attrs{};
  return XGetWindowAttributes(dpy(display_), w, &attrs) && attrs.map_state == IsViewable;
}

void XClient::iconify(Window w) {
  XIconifyWindow(dpy(display_), w, DefaultScreen(dpy(display_)));
  XFlush(dpy(display_));
}

void XClient::request_close(Window w) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(dpy(display_), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy(display_), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy(display_), w, False, NoEventMask, &event);
  XFlush(dpy(display_));
}

std::vector<uint32_t> XClient::capture(const Rect& r) {
  std::vector<uint32_t> out;
  XImage* image = XGetImage(dpy(display_), DefaultRootWindow(dpy(display_)), r.x, r.y,
                            static_cast<unsigned>(r.width), static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
  // A rectangle reaching off the screen makes the read fail, which returns an empty vector.
  if (!image) return out;
  out.reserve(static_cast<size_t>(r.width) * static_cast<size_t>(r.height));
  for (int y = 0; y < r.height; ++y) {
    // Masking keeps the low 24 bits, dropping any padding or alpha byte above red.
    for (int x = 0; x < r.width; ++x) out.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
  }
  XDestroyImage(image);
  return out;
}

std::optional<std::string> XClient::class_of(Window w) {
  XClassHint hint{};
  if (!XGetClassHint(dpy(display_), w, &hint)) return std::nullopt;
  std::optional<std::string> out;
  // Only the class is compared by callers, but both strings the server allocated are freed.
  if (hint.res_class) out = hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

std::optional<std::string> XClient::title_of(Window w) {
  const Atom utf8 = XInternAtom(dpy(display_), "UTF8_STRING", False);
  const Atom net_name = XInternAtom(dpy(display_), "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so at most 1024 bytes of title are read; a longer title is cut
  // and no longer matches.
  if (XGetWindowProperty(dpy(display_), w, net_name, 0, 256, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    std::string text(reinterpret_cast<char*>(data), count);
    XFree(data);
    return text;
  }
  char* name = nullptr;
  // Falls back to the older WM_NAME property when no UTF-8 name is set.
  if (XFetchName(dpy(display_), w, &name) && name) {
    std::string text(name);
    XFree(name);
    return text;
  }
  return std::nullopt;
}

std::optional<Window> XClient::find_below(Window parent, const std::string& title) {
  ::Window root = 0;
  ::Window up = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy(display_), parent, &root, &up, &children, &count)) return std::nullopt;
  std::vector<Window> list(children, children + count);
  if (children) XFree(children);
  // Every direct child is checked before any is descended into, so a shallower match under this
  // parent wins; unlike collect_below, unmapped windows count too.
  for (Window w : list) {
    if (title_of(w) == title && class_of(w) == kWindowClass) return w;
  }
  for (Window w : list) {
    if (auto found = find_below(w, title)) return found;
  }
  return std::nullopt;
}

size_t saturated_colours(const std::vector<uint32_t>& pixels) {
  std::set<uint32_t> hues;
  for (uint32_t p : pixels) {
    const int r = static_cast<int>(p >> 16 & 0xFF);
    const int g = static_cast<int>(p >> 8 & 0xFF);
    const int b = static_cast<int>(p & 0xFF);
    // A pixel counts only when its channels spread by at least 96, so greys and pale tints are
    // skipped; 0xFF2010 spreads 255 − 16 = 239 and counts.
    if (std::max({r, g, b}) - std::min({r, g, b}) < 96) continue;
    // Each channel above 127 sets one bit, giving at most eight hue classes; 0xFF2010 has only red
    // high and lands in class 4.
    hues.insert(static_cast<uint32_t>((r > 127) << 2 | (g > 127) << 1 | (b > 127)));
  }
  return hues.size();
}

std::optional<Rect> stable_rect(XClient& x, Window w) {
  std::optional<Rect> last;
  std::optional<Rect> now;
  eventually(
      [&] {
        // Each read is compared with the one before; the first has nothing before it, so at least
        // two reads are needed, about 200 ms apart with the poll's own wait.
        last = now;
        now = x.rect(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return now && now == last;
      },
      std::chrono::seconds(15));
  // On timeout this is the last read, which may be empty or still moving.
  return now;
}

}  // namespace shell::testing
