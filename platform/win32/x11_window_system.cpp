// The default window-system backend: this process's UI windows through their registered
// NativeWindow, everything else (other processes' windows, properties, the pointer, the
// compositing manager) through an XCB connection of our own. XCB answers errors per request,
// so a window that vanished between two calls is a failed call, never a process-wide error
// handler's business (which Qt's Xlib side may own).
//
// Threads: the UI thread only (the connection is opened on first use).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "platform/win32/native_window.h"
#include "platform/win32/process.h"
#include "platform/win32/window_system.h"

namespace win32 {

base::Result<void> spawn_detached(const ProgramStart& start);  // process.cpp

namespace {

// ICCCM WM_STATE values.
constexpr uint32_t kNormalState = 1;
constexpr uint32_t kIconicState = 3;
// The search descends root and the window manager's frames (some managers wrap the client
// once more) to the client windows.
constexpr int kSearchDepth = 4;
// Client messages to the root window reach the window manager with these masks.
constexpr uint32_t kRootMessageMask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

xcb_window_t xid(HWND hwnd) { return static_cast<xcb_window_t>(reinterpret_cast<uintptr_t>(hwnd)); }
HWND hwnd_of(xcb_window_t w) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(w)); }

class X11WindowSystem final : public WindowSystem {
 public:
  ~X11WindowSystem() override {
    if (conn_) xcb_disconnect(conn_);
  }

  HWND find_window(const std::optional<std::string>& class_name, const std::optional<std::string>& title) override {
    if (!connect()) return nullptr;
    bool managed = false;
    if (HWND found = search(root_, class_name, title, 0, managed)) return found;
    // No window carries WM_STATE: no window manager runs, or one that sets none.
    return managed ? nullptr : search_unmanaged(root_, class_name, title, 0);
  }

  bool is_window(HWND hwnd) override {
    if (native_window(hwnd)) return true;
    if (!connect() || !hwnd) return false;
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, xid(hwnd)), nullptr));
    return a != nullptr;
  }

  bool set_prop(HWND hwnd, const std::string& name, int32_t value) override {
    if (!connect() || !hwnd) return false;
    const uint32_t v = static_cast<uint32_t>(value);
    xcb_void_cookie_t c = xcb_change_property_checked(conn_, XCB_PROP_MODE_REPLACE, xid(hwnd), atom(name),
                                                      XCB_ATOM_CARDINAL, 32, 1, &v);
    return check(c);
  }

  std::optional<int32_t> get_prop(HWND hwnd, const std::string& name) override { return read_prop(hwnd, name, false); }

  std::optional<int32_t> remove_prop(HWND hwnd, const std::string& name) override {
    if (native_window(hwnd) && connect() && !may_hold(xid(hwnd), atom(name))) return std::nullopt;
    // Reading with the delete flag takes the value and removes it in one request, so a value
    // that another process sets meanwhile is never lost.
    return read_prop(hwnd, name, true);
  }

  std::optional<bool> show_window(HWND hwnd, int command) override {
    if (NativeWindow* w = native_window(hwnd)) {
      const bool was = w->visible();
      w->show(command);
      return was;
    }
    if (!connect() || !hwnd) return std::nullopt;
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, xid(hwnd)), nullptr));
    if (!a) return std::nullopt;
    const bool was = a->map_state == XCB_MAP_STATE_VIEWABLE || iconic(xid(hwnd));
    switch (command) {
      case SW_HIDE:
        xcb_unmap_window(conn_, xid(hwnd));
        break;
      case SW_MINIMIZE:
      case SW_SHOWMINIMIZED:
      case SW_SHOWMINNOACTIVE:
        client_message(xid(hwnd), atom("WM_CHANGE_STATE"), {kIconicState, 0, 0, 0, 0});
        break;
      default:
        // Mapping an iconic window asks the window manager to restore it (ICCCM 4.1.4).
        xcb_map_window(conn_, xid(hwnd));
        break;
    }
    xcb_flush(conn_);
    return was;
  }

  bool is_iconic(HWND hwnd) override {
    if (NativeWindow* w = native_window(hwnd)) return w->minimized();
    return connect() && hwnd && iconic(xid(hwnd));
  }

  bool is_visible(HWND hwnd) override {
    if (NativeWindow* w = native_window(hwnd)) return w->visible();
    if (!connect() || !hwnd) return false;
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, xid(hwnd)), nullptr));
    // A minimised window keeps WS_VISIBLE on Windows.
    return a && (a->map_state == XCB_MAP_STATE_VIEWABLE || iconic(xid(hwnd)));
  }

  bool set_foreground(HWND hwnd) override {
    if (NativeWindow* w = native_window(hwnd)) {
      w->activate();
      return true;
    }
    if (!connect() || !is_window(hwnd)) return false;
    // Source indication 2: a pager, which window managers obey.
    client_message(xid(hwnd), atom("_NET_ACTIVE_WINDOW"), {2, XCB_CURRENT_TIME, 0, 0, 0});
    xcb_flush(conn_);
    return true;
  }

  bool set_title(HWND hwnd, const std::string& title) override {
    if (NativeWindow* w = native_window(hwnd)) {
      w->set_title(title);
      return true;
    }
    if (!connect() || !hwnd) return false;
    const auto n = static_cast<uint32_t>(title.size());
    xcb_void_cookie_t c = xcb_change_property_checked(conn_, XCB_PROP_MODE_REPLACE, xid(hwnd), atom("_NET_WM_NAME"),
                                                      atom("UTF8_STRING"), 8, n, title.data());
    return check(c);
  }

  std::optional<RECT> window_rect(HWND hwnd) override {
    if (NativeWindow* w = native_window(hwnd)) return w->window_rect();
    if (!connect() || !hwnd) return std::nullopt;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, xid(hwnd)), nullptr));
    if (!g) return std::nullopt;
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, xid(hwnd), root_, 0, 0), nullptr));
    if (!t) return std::nullopt;
    return RECT{t->dst_x, t->dst_y, t->dst_x + g->width, t->dst_y + g->height};
  }

  bool set_window_pos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) override {
    NativeWindow* w = native_window(hwnd);
    if (!w) {
      if (!connect() || !is_window(hwnd)) return false;
      std::optional<RECT> r = window_rect(hwnd);
      if (!r) return false;
      const uint32_t values[] = {static_cast<uint32_t>(flags & SWP_NOMOVE ? r->left : x),
                                 static_cast<uint32_t>(flags & SWP_NOMOVE ? r->top : y),
                                 static_cast<uint32_t>(flags & SWP_NOSIZE ? r->right - r->left : std::max(cx, 1)),
                                 static_cast<uint32_t>(flags & SWP_NOSIZE ? r->bottom - r->top : std::max(cy, 1))};
      xcb_configure_window(conn_, xid(hwnd),
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT,
                           values);
      xcb_flush(conn_);
      return true;
    }
    if (!(flags & SWP_NOZORDER)) {
      if (insert_after == HWND_TOPMOST) w->set_topmost(true);
      if (insert_after == HWND_NOTOPMOST) w->set_topmost(false);
    }
    if ((flags & (SWP_NOMOVE | SWP_NOSIZE)) != (SWP_NOMOVE | SWP_NOSIZE)) {
      RECT r = w->window_rect();
      RECT next = r;
      if (!(flags & SWP_NOMOVE)) {
        next.left = x;
        next.top = y;
      }
      const LONG width = flags & SWP_NOSIZE ? r.right - r.left : std::max(cx, 0);
      const LONG height = flags & SWP_NOSIZE ? r.bottom - r.top : std::max(cy, 0);
      next.right = next.left + width;
      next.bottom = next.top + height;
      if (!(next == r)) w->set_window_rect(next);
    }
    if (flags & SWP_SHOWWINDOW) w->show(SW_SHOWNA);
    if (flags & SWP_HIDEWINDOW) w->show(SW_HIDE);
    return true;
  }

  HMONITOR monitor_from_window(HWND hwnd, DWORD flags) override {
    if (NativeWindow* w = native_window(hwnd)) {
      if (std::optional<MonitorRects> m = w->monitor()) return remember(*m);
    } else if (!is_window(hwnd) && flags == MONITOR_DEFAULTTONULL) {
      return nullptr;
    }
    // Another process's window, or one without a screen: the X screen as one monitor.
    std::optional<MonitorRects> m = root_monitor();
    if (!m) return nullptr;
    return remember(*m);
  }

  std::optional<MONITORINFO> monitor_info(HMONITOR monitor) override {
    const auto key = reinterpret_cast<uintptr_t>(monitor);
    auto it = monitors_.find(key);
    if (it == monitors_.end()) return std::nullopt;
    MONITORINFO info{};
    info.cbSize = sizeof(MONITORINFO);
    info.rcMonitor = it->second.monitor;
    info.rcWork = it->second.work;
    info.dwFlags = it->second.primary ? MONITORINFOF_PRIMARY : 0;
    return info;
  }

  std::optional<POINT> cursor_pos() override {
    Reply<xcb_query_pointer_reply_t> p = query_pointer();
    if (!p) return std::nullopt;
    return POINT{p->root_x, p->root_y};
  }

  bool button_down(int virtual_key) override {
    uint16_t mask = 0;
    switch (virtual_key) {
      case VK_LBUTTON:
        mask = XCB_BUTTON_MASK_1;
        break;
      case VK_RBUTTON:
        mask = XCB_BUTTON_MASK_3;
        break;
      case VK_MBUTTON:
        mask = XCB_BUTTON_MASK_2;
        break;
      default:
        return false;
    }
    Reply<xcb_query_pointer_reply_t> p = query_pointer();
    return p && (p->mask & mask) != 0;
  }

  std::optional<LONG_PTR> window_long(HWND hwnd, int index) override {
    NativeWindow* w = native_window(hwnd);
    if (!w) return std::nullopt;
    Styles& s = styles(hwnd, *w);
    return index == GWL_STYLE ? s.style : s.ex_style;
  }

  std::optional<LONG_PTR> set_window_long(HWND hwnd, int index, LONG_PTR value) override {
    NativeWindow* w = native_window(hwnd);
    if (!w) return std::nullopt;
    Styles& s = styles(hwnd, *w);
    LONG_PTR& slot = index == GWL_STYLE ? s.style : s.ex_style;
    const LONG_PTR previous = slot;
    slot = value;
    const WindowHints hints = hints_from_styles(s.style, s.ex_style);
    if (!s.applied || !(hints == s.hints)) {
      w->set_hints(hints);
      s.hints = hints;
      s.applied = true;
    }
    return previous;
  }

  bool is_own_window(HWND hwnd) override { return native_window(hwnd) != nullptr; }

  bool post_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) override {
    NativeWindow* w = native_window(hwnd);
    if (!w) return false;
    w->post([hwnd, message, wparam, lparam] {
      if (native_window(hwnd)) run_window_procedure(hwnd, message, wparam, lparam);
    });
    return true;
  }

  bool set_window_region(HWND hwnd, const std::optional<RoundRectRegion>& region, bool) override {
    NativeWindow* w = native_window(hwnd);
    if (!w) return false;
    w->set_region(region);
    return true;
  }

  bool set_window_icon(HWND hwnd, bool, int width, int height, const std::string& rgba) override {
    NativeWindow* w = native_window(hwnd);
    if (!w) return false;
    w->set_icon(width, height, rgba);
    return true;
  }

  bool client_area_animation() override { return true; }

  HRESULT set_dwm_attribute(HWND hwnd, DWORD attribute, const void* value, DWORD size) override {
    if (!is_window(hwnd)) return E_HANDLE;
    if (!connect()) return DWM_E_COMPOSITIONDISABLED;
    const std::string selection = "_NET_WM_CM_S" + std::to_string(screen_number_);
    Reply<xcb_get_selection_owner_reply_t> o(
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atom(selection)), nullptr));
    if (!o || o->owner == XCB_NONE) return DWM_E_COMPOSITIONDISABLED;
    if (attribute == DWMWA_USE_HOSTBACKDROPBRUSH && value && size == sizeof(BOOL)) {
      if (NativeWindow* w = native_window(hwnd)) w->set_host_backdrop(*static_cast<const BOOL*>(value) != FALSE);
    }
    return S_OK;
  }

  HRESULT composition_call(std::string_view) override { return S_OK; }

  base::Result<void> start_program(const ProgramStart& start) override { return spawn_detached(start); }

  void window_rebound(HWND old_hwnd, HWND new_hwnd) override {
    watched_.erase(xid(old_hwnd));
    auto it = styles_.find(old_hwnd);
    if (it == styles_.end()) return;
    styles_[new_hwnd] = it->second;
    styles_.erase(old_hwnd);
  }

 private:
  struct Styles {
    LONG_PTR style = 0;
    LONG_PTR ex_style = 0;
    WindowHints hints{};
    bool applied = false;
    const NativeWindow* owner = nullptr;  // a new window under a reused id starts afresh
  };

  bool connect() {
    if (conn_) return true;
    if (tried_) return false;
    tried_ = true;
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      xcb_disconnect(c);
      return false;
    }
    conn_ = c;
    root_ = it.data->root;
    screen_width_ = it.data->width_in_pixels;
    screen_height_ = it.data->height_in_pixels;
    screen_number_ = screen;
    return true;
  }

  xcb_atom_t atom(const std::string& name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    if (a != XCB_ATOM_NONE) atoms_.emplace(name, a);
    return a;
  }

  bool check(xcb_void_cookie_t cookie) {
    xcb_generic_error_t* e = xcb_request_check(conn_, cookie);
    if (!e) return true;
    std::free(e);
    return false;
  }

  std::optional<int32_t> read_prop(HWND hwnd, const std::string& name, bool remove) {
    if (!connect() || !hwnd) return std::nullopt;
    const xcb_atom_t a = atom(name);
    if (a == XCB_ATOM_NONE) return std::nullopt;
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, remove ? 1 : 0, xid(hwnd), a, XCB_ATOM_ANY, 0, 1), nullptr));
    if (remove) xcb_flush(conn_);
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    uint32_t v = 0;
    std::memcpy(&v, xcb_get_property_value(r.get()), 4);
    return static_cast<int32_t>(v);
  }

  // This process's own windows are asked for their hand-off properties on every frame, and a
  // round trip to the server each time costs more than the rest of an idle frame. So the
  // connection listens to their property changes, and only a property written since it was
  // last taken is read. Whether `property` of own window `w` may hold a value: always the
  // first time it is asked for once the watch has started (the read that follows sees
  // whatever was set before the watch).
  bool may_hold(xcb_window_t w, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return true;
    drain_events();
    auto it = watched_.find(w);
    if (it == watched_.end()) {
      const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(conn_, w, XCB_CW_EVENT_MASK, &mask);
      it = watched_.emplace(w, Watch{}).first;
    }
    // Forgotten before the read: a write that the read misses (it lands after it) notifies
    // again, so at worst one read more finds nothing.
    const bool written = it->second.written.erase(property) != 0;
    return it->second.asked.insert(property).second || written;
  }

  // Takes the events that have arrived, without waiting: property writes of watched windows
  // and their ends (X reuses window ids). The errors of unchecked requests land here too.
  void drain_events() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      switch (e->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
          const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
          auto it = watched_.find(p->window);
          if (it != watched_.end() && p->state == XCB_PROPERTY_NEW_VALUE) it->second.written.insert(p->atom);
          break;
        }
        case XCB_DESTROY_NOTIFY:
          watched_.erase(reinterpret_cast<const xcb_destroy_notify_event_t*>(e)->window);
          break;
        default:
          break;
      }
      std::free(e);
    }
  }

  // The whole property as bytes; empty when absent.
  std::string property_bytes(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, property, type, 0, 1024), nullptr));
    if (!r) return {};
    const int n = xcb_get_property_value_length(r.get());
    if (n <= 0) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<size_t>(n));
  }

  // The ICCCM state that the window manager gives the client windows it manages; none for
  // any other window.
  std::optional<uint32_t> wm_state(xcb_window_t w) {
    const std::string s = property_bytes(w, atom("WM_STATE"), atom("WM_STATE"));
    if (s.size() < 4) return std::nullopt;
    uint32_t state = 0;
    std::memcpy(&state, s.data(), 4);
    return state;
  }

  bool iconic(xcb_window_t w) { return wm_state(w) == kIconicState; }

  Reply<xcb_get_window_attributes_reply_t> attributes(xcb_window_t w) {
    return Reply<xcb_get_window_attributes_reply_t>(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr));
  }

  bool override_redirect(xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> a = attributes(w);
    return !a || a->override_redirect;
  }

  void client_message(xcb_window_t w, xcb_atom_t type, std::array<uint32_t, 5> data) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = type;
    for (size_t i = 0; i < 5; ++i) e.data.data32[i] = data[i];
    xcb_send_event(conn_, 0, root_, kRootMessageMask, reinterpret_cast<const char*>(&e));
  }

  std::optional<std::string> title_of(xcb_window_t w) {
    std::string t = property_bytes(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    if (!t.empty()) return t;
    t = property_bytes(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
    if (!t.empty()) return t;
    return std::nullopt;
  }

  bool matches(xcb_window_t w, const std::optional<std::string>& class_name, const std::optional<std::string>& title) {
    return matches(w, property_bytes(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING), class_name, title);
  }

  bool matches(xcb_window_t w, const std::string& wm_class, const std::optional<std::string>& class_name,
               const std::optional<std::string>& title) {
    if (wm_class.empty()) return false;  // not a client window
    if (class_name) {
      // "instance\0class\0": the class is the second text.
      const size_t first_end = wm_class.find('\0');
      if (first_end == std::string::npos) return false;
      std::string cls = wm_class.substr(first_end + 1);
      if (!cls.empty() && cls.back() == '\0') cls.pop_back();
      if (cls != *class_name) return false;
    }
    if (title && title_of(w).value_or(std::string()) != *title) return false;
    return ours(w);
  }

  // On this host, and owned by a live process of this user.
  bool ours(xcb_window_t w) {
    std::string machine = property_bytes(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_ANY);
    while (!machine.empty() && machine.back() == '\0') machine.pop_back();
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || machine != host) return false;
    const std::string pid_bytes = property_bytes(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (pid_bytes.size() < 4) return false;
    uint32_t pid = 0;
    std::memcpy(&pid, pid_bytes.data(), 4);
    if (pid == 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (stat(proc.c_str(), &st) != 0 || st.st_uid != getuid()) return false;
    // A zombie is no live process: the third field of its stat line is 'Z'.
    std::ifstream stat_file(proc + "/stat");
    std::string line;
    std::getline(stat_file, line);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) return false;
    const char state = line[paren + 2];
    return state != 'Z' && state != 'X';
  }

  // The search's next level: the children topmost first, as Windows searches in Z order; none
  // past the depth limit.
  std::vector<xcb_window_t> children_topmost_first(xcb_window_t parent, int depth) {
    if (depth >= kSearchDepth) return {};
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, parent), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    return std::vector<xcb_window_t>(std::make_reverse_iterator(children + n), std::make_reverse_iterator(children));
  }

  // Windows' top-level windows are, on X11, the client windows that the window manager
  // manages: they carry WM_STATE (ICCCM 4.1.3.1) and sit under the root or a frame. The search
  // never enters a client window, so a window embedded in another program's window (our own
  // tray icon docked in a panel, XEmbed) is never taken for one; nor is an override-redirect
  // window (an open menu), which no manager manages, or a withdrawn one.
  // `managed` is set when any window met carries WM_STATE.
  HWND search(xcb_window_t parent, const std::optional<std::string>& class_name,
              const std::optional<std::string>& title, int depth, bool& managed) {
    for (const xcb_window_t w : children_topmost_first(parent, depth)) {
      if (const std::optional<uint32_t> state = wm_state(w)) {
        managed = true;
        const bool shown_or_minimised = *state == kNormalState || *state == kIconicState;
        if (shown_or_minimised && !override_redirect(w) && matches(w, class_name, title)) return hwnd_of(w);
        continue;
      }
      if (HWND found = search(w, class_name, title, depth + 1, managed)) return found;
    }
    return nullptr;
  }

  // With nothing managed, the top-level windows are the mapped client windows that are not
  // override-redirect (an open menu is), under the root or a frame without a client's
  // WM_CLASS. As above, a client window is never entered, so a tray icon docked in a panel
  // stays out; an undocked one is never mapped.
  HWND search_unmanaged(xcb_window_t parent, const std::optional<std::string>& class_name,
                        const std::optional<std::string>& title, int depth) {
    for (const xcb_window_t w : children_topmost_first(parent, depth)) {
      Reply<xcb_get_window_attributes_reply_t> a = attributes(w);
      if (!a || a->map_state == XCB_MAP_STATE_UNMAPPED || a->override_redirect) continue;
      const std::string wm_class = property_bytes(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
      if (!wm_class.empty()) {
        if (matches(w, wm_class, class_name, title)) return hwnd_of(w);
        continue;
      }
      if (HWND found = search_unmanaged(w, class_name, title, depth + 1)) return found;
    }
    return nullptr;
  }

  Reply<xcb_query_pointer_reply_t> query_pointer() {
    if (!connect()) return nullptr;
    return Reply<xcb_query_pointer_reply_t>(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
  }

  std::optional<MonitorRects> root_monitor() {
    if (!connect()) return std::nullopt;
    MonitorRects m{};
    m.index = 0;
    m.primary = true;
    m.monitor = RECT{0, 0, screen_width_, screen_height_};
    m.work = m.monitor;
    // _NET_WORKAREA: x, y, width, height per desktop; the first desktop's serves.
    const std::string area = property_bytes(root_, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL);
    if (area.size() >= 16) {
      uint32_t v[4];
      std::memcpy(v, area.data(), 16);
      m.work = RECT{static_cast<LONG>(v[0]), static_cast<LONG>(v[1]), static_cast<LONG>(v[0] + v[2]),
                    static_cast<LONG>(v[1] + v[3])};
    }
    return m;
  }

  HMONITOR remember(const MonitorRects& m) {
    const auto key = static_cast<uintptr_t>(m.index) + 1;
    monitors_[key] = m;
    return reinterpret_cast<HMONITOR>(key);
  }

  Styles& styles(HWND hwnd, NativeWindow& w) {
    Styles& s = styles_[hwnd];
    if (s.owner != &w) {
      s = Styles{};
      s.style = w.initial_style();
      s.ex_style = w.initial_ex_style();
      s.owner = &w;
    }
    return s;
  }

  xcb_connection_t* conn_ = nullptr;
  bool tried_ = false;
  xcb_window_t root_ = XCB_NONE;
  LONG screen_width_ = 0;
  LONG screen_height_ = 0;
  int screen_number_ = 0;
  std::map<std::string, xcb_atom_t> atoms_;
  std::map<uintptr_t, MonitorRects> monitors_;
  std::map<HWND, Styles> styles_;
  // Own windows whose property changes this connection hears: the properties asked for since
  // the watch started, and those written since they were last taken.
  struct Watch {
    std::set<xcb_atom_t> asked;
    std::set<xcb_atom_t> written;
  };
  std::map<xcb_window_t, Watch> watched_;
};

}  // namespace

WindowSystem& x11_window_system() {
  static X11WindowSystem backend;
  return backend;
}

}  // namespace win32
