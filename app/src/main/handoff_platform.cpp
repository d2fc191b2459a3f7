// The hand-off's window calls on the platform.
#include "app/src/main/handoff.h"
#include "platform/win32/window.h"
#include "ui/app.h"

namespace shell {
namespace {

// Maps the hand-off's window calls onto Win32. Windows travel as 64-bit native values and are
// turned back into HWNDs on each call.
class PlatformHandOffCalls final : public HandOffCalls {
 public:
  std::optional<uint64_t> find_window(std::string_view title) override {
    // FindWindowW matches both class and title, so another program's window with the same title is
    // not found.
    const win32::HWND hwnd =
        win32::FindWindowW(win32::to_wide(ui::kWindowClass).c_str(), win32::to_wide(title).c_str());
    if (!hwnd) return std::nullopt;
    return win32::native_from_hwnd(hwnd);
  }
  bool set_property(uint64_t window, std::string_view name, intptr_t value) override {
    return win32::SetPropW(win32::hwnd_from_native(window), win32::to_wide(name).c_str(),
                           reinterpret_cast<win32::HANDLE>(value)) != win32::FALSE;
  }
  void restore(uint64_t window) override {
    // ShowWindow returns the previous visibility rather than success, so its result is discarded.
    const win32::BOOL was_visible = win32::ShowWindow(win32::hwnd_from_native(window), win32::SW_RESTORE);
    static_cast<void>(was_visible);
  }
};

}  // namespace

HandOffCalls& platform_hand_off_calls() {
  // A function-local static, built on the first call and shared by every caller after that.
  static PlatformHandOffCalls calls;
  return calls;
}

}  // namespace shell
