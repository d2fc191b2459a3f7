// The window calls of window.h: argument checks and the parts every backend shares (the
// subclass chain, region handles, icon resources, the last error); the rest is the backend's.
#include "platform/win32/window.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/win32/native_window.h"
#include "platform/win32/window_system.h"

namespace win32 {

// The backend that answers whenever no other is set with `stand_in::set_window_system`.
WindowSystem& x11_window_system();  // x11_window_system.cpp

namespace {

// One value per thread, as Windows keeps the last error per thread; each call that fails writes
// it, and most successful calls leave it as it was.
thread_local DWORD t_last_error = ERROR_SUCCESS;

// Null selects the X11 backend in `window_system()`; a test backend set here answers every call
// until it is set back to null.
WindowSystem* g_backend = nullptr;
// Kept as UTF-8 and empty until SetCurrentProcessExplicitAppUserModelID succeeds.
std::string g_app_user_model_id;

// One installed procedure; the pair (proc, id) identifies it, so one procedure may be installed
// several times under different ids.
struct Subclass {
  SUBCLASSPROC proc;
  UINT_PTR id;
  DWORD_PTR ref_data;
};

// Installed subclasses per window, the most recent last.
std::map<HWND, std::vector<Subclass>>& subclasses() {
  // A function-local static, built on first use; an entry disappears when its chain empties or the
  // window is forgotten, so an absent key means no subclasses.
  static std::map<HWND, std::vector<Subclass>> table;
  return table;
}

// One message on its way down a subclass chain: DefSubclassProc continues from `next`.
struct ChainFrame {
  HWND hwnd;
  std::vector<Subclass> chain;  // a copy: procedures may remove themselves
  // Index of the entry that the next call_from runs; it reaches chain.size() once every procedure
  // has passed the message on.
  size_t next;
};
// Dispatches in progress on this thread, the innermost last; each points at a frame on
// run_window_procedure's stack and is popped before that frame ends.
thread_local std::vector<ChainFrame*> t_chain_frames;

LRESULT call_from(ChainFrame& frame, UINT message, WPARAM wparam, LPARAM lparam) {
  if (frame.next >= frame.chain.size()) return 0;  // the window's own procedure: the UI layer already handled it
  // The entry is copied and `next` advanced before the call, so a DefSubclassProc made inside
  // `s.proc` continues with the following entry rather than re-entering this one.
  const Subclass s = frame.chain[frame.next++];
  return s.proc(frame.hwnd, message, wparam, lparam, s.id, s.ref_data);
}

// Regions handed out by CreateRoundRectRgn and not yet deleted or given to a window; a handle is
// dereferenced only after it is found here.
std::set<RoundRectRegion*>& live_regions() {
  static std::set<RoundRectRegion*> regions;
  return regions;
}

struct IconResource {
  int width;
  int height;
  std::string rgba;
};
// Icons added by `add_icon_resource`, keyed by resource id; adding an id again replaces the entry.
std::map<uint16_t, IconResource>& icon_resources() {
  static std::map<uint16_t, IconResource> icons;
  return icons;
}
// Loaded icons live as long as the process, as shared icons from LoadIconW do.
std::vector<std::unique_ptr<IconResource>>& loaded_icons() {
  // Icons that LoadIconW has copied out; SendMessageW accepts an icon handle only if it points at
  // one of these.
  static std::vector<std::unique_ptr<IconResource>> icons;
  return icons;
}

std::map<HWND, NativeWindow*>& native_windows() {
  // The UI layer's window for each registered HWND; one window per handle, a later registration
  // replaces the earlier one.
  static std::map<HWND, NativeWindow*> table;
  return table;
}

// Null stays nullopt, apart from an empty string, so the backend can treat a null class or title
// as "match any" but an empty one as a name.
std::optional<std::string> optional_text(const wchar_t* text) {
  if (!text) return std::nullopt;
  return from_wide(text);
}

// Lets a failing BOOL call record its error and answer FALSE in one return.
BOOL fail_with(DWORD error) {
  t_last_error = error;
  return FALSE;
}

}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

WindowSystem& window_system() { return g_backend ? *g_backend : x11_window_system(); }

// Passing null goes back to the X11 backend.
void stand_in::set_window_system(WindowSystem* backend) { g_backend = backend; }
std::string stand_in::app_user_model_id() { return g_app_user_model_id; }
// Counts region handles neither deleted nor taken over by SetWindowRgn.
size_t stand_in::live_region_count() { return live_regions().size(); }

std::wstring to_wide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
    } else {
      len = 0;
    }
    if (len >= 2) {
      bool ok = i + len <= utf8.size();
      // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
      // four. For "é" (C3 A9) this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
      uint32_t v = c & (0x7F >> len);
      for (size_t k = 1; ok && k < len; ++k) {
        const auto cc = static_cast<unsigned char>(utf8[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (cc & 0x3F);
      }
      // Smallest code point each length may encode; a smaller value is an overlong form. C0 80
      // decodes to 0, below 0x80, so it is rejected.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[len] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
      } else {
        // A bad sequence costs one U+FFFD and advances a single byte, so its following bytes are
        // decoded afresh. C0 80 becomes two U+FFFD, because the stray 0x80 takes the `len == 0`
        // path.
        len = 1;
      }
    } else if (len == 0) {
      len = 1;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

std::string from_wide(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t wc : wide) {
    auto cp = static_cast<uint32_t>(wc);
    // Each wchar_t is taken as a whole code point; surrogate halves and values past U+10FFFF are
    // written as U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Three bytes below U+10000: U+20AC gives 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, that is E2
      // 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string error_message(HRESULT hr) {
  // Codes without an entry give an empty string, which callers read as "no system message".
  switch (hr) {
    case DWM_E_COMPOSITIONDISABLED:
      return "Desktop composition is disabled.";
    case E_FAIL:
      return "Unspecified error";
    case E_POINTER:
      return "Invalid pointer";
    case E_HANDLE:
      return "The handle is invalid.";
    case E_INVALIDARG:
      return "The parameter is incorrect.";
    case static_cast<HRESULT>(0x80070002):
      return "The system cannot find the file specified.";
    case static_cast<HRESULT>(0x80070005):
      return "Access is denied.";
    case static_cast<HRESULT>(0x8007000E):
      return "Not enough memory resources are available to complete this operation.";
    case static_cast<HRESULT>(0x80070578):
      return "Invalid window handle.";
    default:
      return {};
  }
}

// ---- Finding windows and properties.

HWND FindWindowW(const wchar_t* class_name, const wchar_t* window_name) {
  HWND found = window_system().find_window(optional_text(class_name), optional_text(window_name));
  // No match clears the last error, so a caller that checks GetLastError after a null result sees
  // success for "none found".
  if (!found) t_last_error = ERROR_SUCCESS;
  return found;
}

BOOL SetPropW(HWND hwnd, const wchar_t* name, HANDLE data) {
  if (!name) return fail_with(ERROR_INVALID_PARAMETER);
  // Only the low 32 bits are kept and read as signed. HANDLE(0x1'0000'0005) stores 5, and
  // HANDLE(0xFFFFFFFF) stores -1, which GetPropW answers as HANDLE(-1).
  const auto value = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
  if (!window_system().set_prop(hwnd, from_wide(name), value)) return fail_with(ERROR_INVALID_WINDOW_HANDLE);
  return TRUE;
}

namespace {
HANDLE handle_of(std::optional<int32_t> value) {
  // An absent property answers null, and so does a stored 0, so the two cannot be told apart.
  if (!value) return nullptr;
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(*value));
}
}  // namespace

HANDLE GetPropW(HWND hwnd, const wchar_t* name) {
  if (!name) return nullptr;
  return handle_of(window_system().get_prop(hwnd, from_wide(name)));
}

HANDLE RemovePropW(HWND hwnd, const wchar_t* name) {
  if (!name) return nullptr;
  return handle_of(window_system().remove_prop(hwnd, from_wide(name)));
}

// Null is rejected before the backend is asked.
BOOL IsWindow(HWND hwnd) { return hwnd && window_system().is_window(hwnd) ? TRUE : FALSE; }

// ---- Showing and state.

BOOL ShowWindow(HWND hwnd, int command) {
  // Nullopt means the backend does not know the window; otherwise the value is its visibility
  // before the command.
  const std::optional<bool> was_visible = window_system().show_window(hwnd, command);
  if (!was_visible) return fail_with(ERROR_INVALID_WINDOW_HANDLE);
  return *was_visible ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd) { return window_system().is_iconic(hwnd) ? TRUE : FALSE; }
BOOL IsWindowVisible(HWND hwnd) { return window_system().is_visible(hwnd) ? TRUE : FALSE; }

BOOL SetForegroundWindow(HWND hwnd) { return window_system().set_foreground(hwnd) ? TRUE : FALSE; }

BOOL SetWindowTextW(HWND hwnd, const wchar_t* text) {
  if (!window_system().set_title(hwnd, text ? from_wide(text) : std::string())) {
    return fail_with(ERROR_INVALID_WINDOW_HANDLE);
  }
  return TRUE;
}

// ---- Geometry.

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  if (!rect) return fail_with(ERROR_INVALID_PARAMETER);
  const std::optional<RECT> r = window_system().window_rect(hwnd);
  if (!r) return fail_with(ERROR_INVALID_WINDOW_HANDLE);
  *rect = *r;
  return TRUE;
}

BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
  if (!window_system().set_window_pos(hwnd, insert_after, x, y, cx, cy, flags)) {
    return fail_with(ERROR_INVALID_WINDOW_HANDLE);
  }
  return TRUE;
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) { return window_system().monitor_from_window(hwnd, flags); }

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
  if (!info || info->cbSize != sizeof(MONITORINFO)) return fail_with(ERROR_INVALID_PARAMETER);
  const std::optional<MONITORINFO> got = window_system().monitor_info(monitor);
  if (!got) return fail_with(ERROR_INVALID_HANDLE);
  *info = *got;
  info->cbSize = sizeof(MONITORINFO);
  return TRUE;
}

// ---- Pointer.

BOOL GetCursorPos(POINT* point) {
  if (!point) return fail_with(ERROR_INVALID_PARAMETER);
  const std::optional<POINT> p = window_system().cursor_pos();
  if (!p) return fail_with(ERROR_ACCESS_DENIED);
  *point = *p;
  return TRUE;
}

SHORT GetAsyncKeyState(int virtual_key) {
  // Only the "down now" bit is ever set; the low bit Windows uses for "pressed since the last
  // call" stays clear.
  return window_system().button_down(virtual_key) ? static_cast<SHORT>(0x8000) : SHORT{0};
}

// ---- Styles.

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  // Only the two style indexes are kept; any other index, such as a user-data slot, fails without
  // asking the backend.
  if (index != GWL_STYLE && index != GWL_EXSTYLE) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  const std::optional<LONG_PTR> v = window_system().window_long(hwnd, index);
  if (!v) {
    t_last_error = ERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  return *v;
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  if (index != GWL_STYLE && index != GWL_EXSTYLE) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  const std::optional<LONG_PTR> previous = window_system().set_window_long(hwnd, index, value);
  if (!previous) {
    t_last_error = ERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  // A previous value of 0 is told apart from a failure by the cleared last error.
  t_last_error = ERROR_SUCCESS;
  return *previous;
}

WindowHints hints_from_styles(LONG_PTR style, LONG_PTR ex_style) {
  WindowHints h{};
  // Both bits of WS_CAPTION are needed, or a sizing border. WS_POPUP alone gives no frame;
  // WS_OVERLAPPEDWINDOW gives a frame and, through WS_MINIMIZEBOX, a minimise button.
  h.frame = (style & WS_CAPTION) == WS_CAPTION || (style & WS_THICKFRAME) != 0;
  // WS_EX_APPWINDOW forces a taskbar entry; otherwise only WS_EX_TOOLWINDOW removes it.
  h.taskbar = (ex_style & WS_EX_APPWINDOW) != 0 || (ex_style & WS_EX_TOOLWINDOW) == 0;
  h.accepts_focus = (ex_style & WS_EX_NOACTIVATE) == 0;
  h.minimizable = (style & WS_MINIMIZEBOX) != 0;
  return h;
}

// ---- Subclassing and messages.

BOOL SetWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR ref_data) {
  if (!proc) return fail_with(ERROR_INVALID_PARAMETER);
  // Only this process's windows have a chain, since only their messages pass through
  // run_window_procedure.
  if (!window_system().is_own_window(hwnd)) return fail_with(ERROR_INVALID_WINDOW_HANDLE);
  auto& chain = subclasses()[hwnd];
  for (Subclass& s : chain) {
    // A repeated (proc, id) keeps its place in the chain and only takes the new reference data.
    if (s.proc == proc && s.id == id) {
      s.ref_data = ref_data;
      return TRUE;
    }
  }
  chain.push_back({proc, id, ref_data});
  return TRUE;
}

BOOL RemoveWindowSubclass(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id) {
  auto it = subclasses().find(hwnd);
  if (it == subclasses().end()) return FALSE;
  auto& chain = it->second;
  auto found = std::find_if(chain.begin(), chain.end(), [&](const Subclass& s) { return s.proc == proc && s.id == id; });
  if (found == chain.end()) return FALSE;
  chain.erase(found);
  // An empty chain is dropped so the table holds only windows with subclasses.
  if (chain.empty()) subclasses().erase(it);
  return TRUE;
}

LRESULT DefSubclassProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Searches from the innermost dispatch, so a SendMessageW to the same window from inside a
  // procedure continues its own, newer frame.
  for (auto it = t_chain_frames.rbegin(); it != t_chain_frames.rend(); ++it) {
    if ((*it)->hwnd == hwnd) return call_from(**it, message, wparam, lparam);
  }
  // Outside any dispatch for this window there is no chain to continue, and 0 is answered.
  return 0;
}

LRESULT run_window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The chain is copied into the frame, so subclasses installed or removed while the message is on
  // its way take effect from the next message.
  ChainFrame frame{hwnd, {}, 0};
  if (auto it = subclasses().find(hwnd); it != subclasses().end()) {
    // The most recently installed procedure runs first.
    frame.chain.assign(it->second.rbegin(), it->second.rend());
  }
  t_chain_frames.push_back(&frame);
  const LRESULT result = call_from(frame, message, wparam, lparam);
  t_chain_frames.pop_back();
  return result;
}

void forget_window(HWND hwnd) { subclasses().erase(hwnd); }

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!window_system().post_message(hwnd, message, wparam, lparam)) return fail_with(ERROR_INVALID_WINDOW_HANDLE);
  return TRUE;
}

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!window_system().is_own_window(hwnd)) {
    t_last_error = ERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  if (message == WM_SETICON) {
    auto* icon = reinterpret_cast<IconResource*>(lparam);
    bool known = false;
    // The handle is compared with every loaded icon before it is dereferenced; an unknown pointer
    // is ignored and answers 0.
    for (const auto& loaded : loaded_icons()) known = known || loaded.get() == icon;
    if (!known) return 0;
    window_system().set_window_icon(hwnd, wparam == ICON_BIG, icon->width, icon->height, icon->rgba);
    return 0;
  }
  return run_window_procedure(hwnd, message, wparam, lparam);
}

// ---- Icons.

HINSTANCE GetModuleHandleW(const wchar_t* module_name) {
  // Only the program's own module is known; its handle is any non-null value.
  static char module_marker;
  if (module_name) {
    t_last_error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  return &module_marker;
}

HICON LoadIconW(HINSTANCE instance, const wchar_t* name) {
  // A name is taken as a MAKEINTRESOURCEW id; a value above 0xFFFF is a real string pointer, and
  // named resources always fail here.
  const auto id = reinterpret_cast<uintptr_t>(name);
  if (!instance || id > 0xFFFF) {
    t_last_error = ERROR_NOT_FOUND;
    return nullptr;
  }
  auto it = icon_resources().find(static_cast<uint16_t>(id));
  if (it == icon_resources().end()) {
    t_last_error = ERROR_NOT_FOUND;
    return nullptr;
  }
  // Each call copies the resource into a new entry, so two loads of one id give two different
  // handles, and an icon added later does not change icons already loaded.
  loaded_icons().push_back(std::make_unique<IconResource>(it->second));
  return loaded_icons().back().get();
}

void add_icon_resource(uint16_t id, int width, int height, std::string rgba) {
  icon_resources()[id] = IconResource{width, height, std::move(rgba)};
}

// ---- Regions.

HRGN CreateRoundRectRgn(int x1, int y1, int x2, int y2, int ellipse_width, int ellipse_height) {
  // Corners are put in order: (10, 20, 0, 5) becomes left 0, top 5, right 10, bottom 20.
  auto* region = new RoundRectRegion{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2),
                                     ellipse_width, ellipse_height};
  live_regions().insert(region);
  return region;
}

std::optional<RoundRectRegion> region_of(HRGN region) {
  auto* r = static_cast<RoundRectRegion*>(region);
  // A handle not in the live set, deleted or never created here, answers nullopt without being
  // read.
  if (!live_regions().count(r)) return std::nullopt;
  return *r;
}

int SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw) {
  std::optional<RoundRectRegion> shape;
  // A null region passes nullopt on to the backend; a non-null one must still be live, or the call
  // fails before the backend sees it.
  if (region) {
    shape = region_of(region);
    if (!shape) return fail_with(ERROR_INVALID_HANDLE);
  }
  if (!window_system().set_window_region(hwnd, shape, redraw != FALSE)) return fail_with(ERROR_INVALID_WINDOW_HANDLE);
  // The system owns the region now; the shape keeps what it needs.
  if (region) {
    // Deleted only after the backend accepted the shape; on failure the handle stays live and the
    // caller still owns it.
    auto* r = static_cast<RoundRectRegion*>(region);
    live_regions().erase(r);
    delete r;
  }
  return 1;
}

BOOL DeleteObject(HGDIOBJ object) {
  auto* r = static_cast<RoundRectRegion*>(object);
  // Only live regions are deleted; any other object, or a region deleted a second time, answers
  // FALSE.
  if (!live_regions().erase(r)) return FALSE;
  delete r;
  return TRUE;
}

// ---- System settings and identity.

BOOL SystemParametersInfoW(UINT action, UINT, void* pv_param, UINT) {
  // Only this one action is answered; any other fails before `pv_param` is written.
  if (action != SPI_GETCLIENTAREAANIMATION || !pv_param) return fail_with(ERROR_INVALID_PARAMETER);
  *static_cast<BOOL*>(pv_param) = window_system().client_area_animation() ? TRUE : FALSE;
  return TRUE;
}

HRESULT SetCurrentProcessExplicitAppUserModelID(const wchar_t* app_id) {
  if (!app_id) return E_INVALIDARG;
  const std::wstring_view id(app_id);
  // The platform limits the identity to 128 characters.
  if (id.empty() || id.size() > 128) return E_INVALIDARG;
  g_app_user_model_id = from_wide(id);
  return S_OK;
}

HRESULT DwmSetWindowAttribute(HWND hwnd, DWORD attribute, const void* value, DWORD size) {
  if (!value) return E_POINTER;
  // The size is checked only for this attribute; any other attribute goes to the backend as given.
  if (attribute == DWMWA_USE_HOSTBACKDROPBRUSH && size != sizeof(BOOL)) return E_INVALIDARG;
  return window_system().set_dwm_attribute(hwnd, attribute, value, size);
}

// ---- The UI layer's windows.

void register_native_window(HWND hwnd, NativeWindow* window) {
  // Null handles or windows are ignored; registering a handle again replaces its window.
  if (hwnd && window) native_windows()[hwnd] = window;
}

void unregister_native_window(HWND hwnd) {
  if (!native_windows().count(hwnd)) return;
  // WM_NCDESTROY runs through the chain before it is dropped, so every subclass procedure still
  // sees the window go.
  run_window_procedure(hwnd, WM_NCDESTROY, 0, 0);
  forget_window(hwnd);
  native_windows().erase(hwnd);
}

void rebind_native_window(HWND old_hwnd, HWND new_hwnd) {
  // Rebinding a handle to itself would erase the entry it then reinserts, so it is a no-op.
  if (old_hwnd == new_hwnd) return;
  auto it = native_windows().find(old_hwnd);
  if (it == native_windows().end()) return;
  NativeWindow* window = it->second;
  native_windows().erase(it);
  native_windows()[new_hwnd] = window;
  auto chain = subclasses().find(old_hwnd);
  if (chain != subclasses().end()) {
    // The chain moves with the window; any chain already under `new_hwnd` is replaced.
    subclasses()[new_hwnd] = std::move(chain->second);
    subclasses().erase(old_hwnd);
  }
  // The backend is told last, after both tables answer for the new handle.
  window_system().window_rebound(old_hwnd, new_hwnd);
}

NativeWindow* native_window(HWND hwnd) {
  auto it = native_windows().find(hwnd);
  // Null for a handle never registered or already unregistered.
  return it == native_windows().end() ? nullptr : it->second;
}

}  // namespace win32
