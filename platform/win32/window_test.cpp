// The parts of the window calls that every backend shares (subclass chain, regions, argument
// checks, wide text), run on the scripted backend.
#include "platform/win32/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/composition.h"
#include "platform/win32/native_window.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "platform/win32/window_system.h"

namespace win32 {
namespace {

using testing::ScriptedWindow;
using testing::ScriptedWindowSystem;

// What the subclass procedures saw, in order.
std::vector<std::string> g_seen;

// Adds 1 to whatever the rest of the chain answers, so each test can tell from the sum which
// procedures ran.
LRESULT first_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR ref) {
  g_seen.push_back("first " + std::to_string(message) + " id " + std::to_string(id) + " ref " + std::to_string(ref));
  return DefSubclassProc(hwnd, message, wparam, lparam) + 1;
}

// Adds 10; at WM_NCDESTROY it removes itself before passing the message on.
LRESULT second_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id, DWORD_PTR) {
  g_seen.push_back("second " + std::to_string(message));
  if (message == WM_NCDESTROY) RemoveWindowSubclass(hwnd, second_proc, id);
  return DefSubclassProc(hwnd, message, wparam, lparam) + 10;
}

// g_seen is a global, so it is cleared before each test; the windows each test makes live in `ws`.
class WindowCalls : public ::testing::Test {
 protected:
  void SetUp() override { g_seen.clear(); }
  ScriptedWindowSystem ws;
};

TEST_F(WindowCalls, SubclassChainRunsNewestFirstAndDefSubclassProcPassesOn) {
  HWND w = ws.add_window({.title = "Tovra"});
  ASSERT_TRUE(SetWindowSubclass(w, first_proc, 7, 70));
  ASSERT_TRUE(SetWindowSubclass(w, second_proc, 8, 0));
  // Installing again replaces the reference data only.
  ASSERT_TRUE(SetWindowSubclass(w, first_proc, 7, 71));

  // second_proc is newest, so it runs first; its DefSubclassProc reaches first_proc, which gets 0
  // from the end of the chain and answers 1; second_proc then adds 10, giving 11. WM_SIZE is 5.
  EXPECT_EQ(run_window_procedure(w, WM_SIZE, SIZE_MINIMIZED, 0), 11);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"second 5", "first 5 id 7 ref 71"}));

  // A procedure that removes itself at WM_NCDESTROY still passes the message on.
  g_seen.clear();
  // Destroying the window delivers WM_NCDESTROY (130) through the same chain and then drops its
  // subclasses, so the removal below finds nothing.
  ws.destroy_window(w);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"second 130", "first 130 id 7 ref 71"}));
  EXPECT_FALSE(RemoveWindowSubclass(w, first_proc, 7)) << "the window's subclasses are gone with it";
}

TEST_F(WindowCalls, MinimisingReachesTheSubclassOnceAndPostedMessagesWaitForTheLoop) {
  HWND w = ws.add_window({.title = "Tovra"});
  ASSERT_TRUE(SetWindowSubclass(w, first_proc, 1, 0));
  ShowWindow(w, SW_MINIMIZE);
  // The second minimise finds the window already iconic and sends no further WM_SIZE, so only one
  // entry is recorded.
  ShowWindow(w, SW_MINIMIZE);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"first 5 id 1 ref 0"}));
  EXPECT_TRUE(IsIconic(w));
  EXPECT_TRUE(IsWindowVisible(w)) << "a minimised window stays visible, as on Windows";

  g_seen.clear();
  // A posted message only queues; nothing reaches the subclass until deliver_posted runs it.
  ASSERT_TRUE(PostMessageW(w, WM_SIZE, SIZE_RESTORED, MAKELPARAM(108, 48)));
  EXPECT_TRUE(g_seen.empty());
  ws.deliver_posted();
  EXPECT_EQ(g_seen, (std::vector<std::string>{"first 5 id 1 ref 0"}));
  // MAKELPARAM puts the width in the low 16 bits and the height in the high 16: 108 + 48 × 65536 =
  // 3145836.
  EXPECT_EQ(ws.posted.front().lparam, 108 | (48 << 16));
}

TEST_F(WindowCalls, OtherProcessesWindowsTakeNoSubclassOrPostedMessage) {
  // `own = false` is a window of another process: it takes no subclass, with
  // ERROR_INVALID_WINDOW_HANDLE as the last error, and no posted message.
  HWND w = ws.add_window({.title = "Tovra", .own = false});
  EXPECT_FALSE(SetWindowSubclass(w, first_proc, 1, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(PostMessageW(w, WM_SIZE, 0, 0));
}

TEST_F(WindowCalls, RegionBelongsToTheCallerUntilSetWindowRgnSucceeds) {
  HWND w = ws.add_window({.title = "Tovra"});
  // The live count is process-wide, so the test compares against the count it starts with rather
  // than zero.
  const size_t before = stand_in::live_region_count();

  HRGN region = CreateRoundRectRgn(0, 0, 109, 49, 48, 48);
  EXPECT_EQ(stand_in::live_region_count(), before + 1);
  ASSERT_NE(SetWindowRgn(w, region, TRUE), 0);
  EXPECT_EQ(stand_in::live_region_count(), before) << "the system owns it now";
  EXPECT_EQ(ws.window(w).region, (RoundRectRegion{0, 0, 109, 49, 48, 48}));
  EXPECT_FALSE(DeleteObject(region)) << "not the caller's to delete any more";

  // When SetWindowRgn fails, the caller still owns the region and must delete it itself; the count
  // returning to `before` shows nothing leaked.
  ws.set_window_rgn_fails = true;
  HRGN kept = CreateRoundRectRgn(0, 0, 10, 10, 4, 4);
  EXPECT_EQ(SetWindowRgn(w, kept, TRUE), 0);
  EXPECT_EQ(ws.window(w).region, (RoundRectRegion{0, 0, 109, 49, 48, 48})) << "the old region stays";
  EXPECT_TRUE(DeleteObject(kept));
  EXPECT_EQ(stand_in::live_region_count(), before);
}

TEST_F(WindowCalls, PropertiesKeepThirtyTwoBitsAndRemovingAnswersTheValueOnce) {
  HWND w = ws.add_window({.title = "Tovra"});
  // Removing an absent property answers null, as does a second removal after the value was taken
  // once.
  EXPECT_EQ(RemovePropW(w, L"Tovra.RevealRequested"), nullptr);
  ASSERT_TRUE(SetPropW(w, L"Tovra.RevealRequested", reinterpret_cast<HANDLE>(1)));
  EXPECT_EQ(GetPropW(w, L"Tovra.RevealRequested"), reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(RemovePropW(w, L"Tovra.RevealRequested"), reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(RemovePropW(w, L"Tovra.RevealRequested"), nullptr);

  ASSERT_TRUE(SetPropW(w, L"Tovra.RestingRequested", reinterpret_cast<HANDLE>(-1)));
  // -1 is stored in 32 bits and read back sign-extended to the handle -1 rather than 0xFFFFFFFF.
  EXPECT_EQ(RemovePropW(w, L"Tovra.RestingRequested"), reinterpret_cast<HANDLE>(-1)) << "read back sign-extended";
  // A handle that is no window fails the set.
  EXPECT_FALSE(SetPropW(reinterpret_cast<HWND>(0x77), L"Tovra.RestingRequested", reinterpret_cast<HANDLE>(1)));
}

TEST_F(WindowCalls, FindWindowMatchesClassAndTitleAndSkipsOtherUsersWindows) {
  // A window of another user is never found, even with matching class and title; another process's
  // window of this user is.
  ws.add_window({.class_name = "Tovra", .title = "Tovra", .other_user = true});
  EXPECT_EQ(FindWindowW(L"Tovra", L"Tovra"), nullptr);
  HWND mine = ws.add_window({.class_name = "Tovra", .title = "Tovra", .own = false});
  ws.add_window({.class_name = "Other", .title = "Tovra"});
  EXPECT_EQ(FindWindowW(L"Tovra", L"Tovra"), mine);
  EXPECT_EQ(FindWindowW(L"Tovra", L"tovra"), nullptr) << "titles compare exactly";
}

TEST_F(WindowCalls, MonitorInfoNeedsItsSizeAndFailsWhenTheBackendDoes) {
  HWND w = ws.add_window({.title = "Tovra"});
  HMONITOR m = MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  // A MONITORINFO whose cbSize is 0 is refused before the backend is asked.
  EXPECT_FALSE(GetMonitorInfoW(m, &info)) << "cbSize 0";
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoW(m, &info));
  // The scripted monitor is 1920 × 1080 with a work area 40 pixels shorter.
  EXPECT_EQ(info.rcMonitor, (RECT{0, 0, 1920, 1080}));
  EXPECT_EQ(info.rcWork, (RECT{0, 0, 1920, 1040}));
  EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
  ws.monitor_info_fails = true;
  EXPECT_FALSE(GetMonitorInfoW(m, &info));
}

TEST_F(WindowCalls, StylesAnswerThePreviousValueAndOnlyKnownIndexes) {
  HWND w = ws.add_window({.title = "Tovra", .style = WS_POPUP, .ex_style = WS_EX_TOOLWINDOW});
  // Setting 99 first shows that a successful set clears the last error, which is how a caller
  // tells a previous value of 0 from a failure.
  SetLastError(99);
  EXPECT_EQ(SetWindowLongPtrW(w, GWL_EXSTYLE, WS_EX_NOACTIVATE | WS_EX_APPWINDOW), WS_EX_TOOLWINDOW);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(GetWindowLongPtrW(w, GWL_EXSTYLE), WS_EX_NOACTIVATE | WS_EX_APPWINDOW);
  // An index the code does not know answers 0 with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(GetWindowLongPtrW(w, -21), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Pairs a style and extended style with the WindowHints expected from them.
struct HintsCase {
  LONG_PTR style;
  LONG_PTR ex_style;
  WindowHints hints;
};

TEST(WindowHints, FollowTheStyles) {
  const HintsCase cases[] = {
      // The island after start-up: a frameless pop-up with a taskbar button that clicks never activate.
      {WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX, WS_EX_NOACTIVATE | WS_EX_APPWINDOW, {false, true, false, true}},
      // The overlay: no taskbar button, never activated.
      {WS_POPUP, WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, {false, false, false, false}},
      {WS_OVERLAPPEDWINDOW, 0, {true, true, true, true}},
      {WS_POPUP | WS_THICKFRAME, WS_EX_TOOLWINDOW | WS_EX_APPWINDOW, {true, true, true, false}},
  };
  for (const HintsCase& c : cases) {
    // On failure the styles are printed in hex, so the flag bits can be read.
    EXPECT_EQ(hints_from_styles(c.style, c.ex_style), c.hints) << std::hex << c.style << " " << c.ex_style;
  }
}

TEST(WideText, RoundTripsAndReplacesInvalidInput) {
  EXPECT_EQ(to_wide("Tovra.RestingRequested"), L"Tovra.RestingRequested");
  EXPECT_EQ(from_wide(to_wide("Couldn’t · 😀")), "Couldn’t · 😀");
  // The invalid byte 0xFF becomes one U+FFFD and the text around it is kept.
  EXPECT_EQ(to_wide("a\xff" "b"), L"a\uFFFDb");
  // Each byte of the rejected sequence gets its own replacement, three here and two for the
  // overlong form below.
  EXPECT_EQ(to_wide("\xed\xa0\x80"), L"\uFFFD\uFFFD\uFFFD") << "an encoded surrogate is no character";
  EXPECT_EQ(to_wide("\xc0\xaf"), L"\uFFFD\uFFFD") << "an overlong form is no character";
}

TEST_F(WindowCalls, SystemSettingsIdentityAndTheDwmAttribute) {
  BOOL on = FALSE;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &on, 0));
  // The scripted backend reports client-area animation on until `animations` is cleared.
  EXPECT_TRUE(on);
  ws.animations = false;
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &on, 0));
  EXPECT_FALSE(on);

  EXPECT_EQ(SetCurrentProcessExplicitAppUserModelID(L"Tovra.Desktop"), S_OK);
  EXPECT_EQ(stand_in::app_user_model_id(), "Tovra.Desktop");
  // An identity of 129 characters is refused with E_INVALIDARG and does not replace the one
  // stored.
  EXPECT_EQ(SetCurrentProcessExplicitAppUserModelID(std::wstring(129, L'x').c_str()), E_INVALIDARG);

  HWND w = ws.add_window({.title = "Tovra"});
  const BOOL use = TRUE;
  EXPECT_EQ(DwmSetWindowAttribute(w, DWMWA_USE_HOSTBACKDROPBRUSH, &use, sizeof use), S_OK);
  // The backend's scripted result is answered as is, and error_message gives its system text.
  ws.dwm_result = DWM_E_COMPOSITIONDISABLED;
  EXPECT_EQ(DwmSetWindowAttribute(w, DWMWA_USE_HOSTBACKDROPBRUSH, &use, sizeof use), DWM_E_COMPOSITIONDISABLED);
  EXPECT_EQ(error_message(DWM_E_COMPOSITIONDISABLED), "Desktop composition is disabled.");
}

TEST_F(WindowCalls, CompositionObjectsRecordTheirSetUpAndFailWhereScripted) {
  HWND w = ws.add_window({.title = "Tovra"});
  std::shared_ptr<composition::Compositor> compositor;
  ASSERT_EQ(composition::Compositor::ActivateInstance(&compositor), S_OK);
  std::shared_ptr<composition::DesktopWindowTarget> target;
  ASSERT_EQ(compositor->CreateDesktopWindowTarget(w, FALSE, &target), S_OK);
  std::shared_ptr<composition::SpriteVisual> visual;
  ASSERT_EQ(compositor->CreateSpriteVisual(&visual), S_OK);
  std::shared_ptr<composition::CompositionRoundedRectangleGeometry> geometry;
  ASSERT_EQ(compositor->CreateRoundedRectangleGeometry(&geometry), S_OK);
  std::shared_ptr<composition::CompositionGeometricClip> clip;
  ASSERT_EQ(compositor->CreateGeometricClipWithGeometry(geometry, &clip), S_OK);
  ASSERT_EQ(visual->put_Clip(clip), S_OK);
  ASSERT_EQ(target->put_Root(visual), S_OK);
  ASSERT_EQ(visual->put_Size({108, 48}), S_OK);
  ASSERT_EQ(geometry->put_CornerRadius({24, 24}), S_OK);
  EXPECT_EQ(target->Root(), visual);
  EXPECT_EQ(visual->Size(), (composition::Vector2{108, 48}));
  EXPECT_EQ(std::static_pointer_cast<composition::CompositionGeometricClip>(visual->Clip())->Geometry(), geometry);
  EXPECT_EQ(geometry->CornerRadius(), (composition::Vector2{24, 24}));

  // Failures are scripted by call name; the failing setter leaves the value it would have changed
  // as it was.
  ws.composition_failures["Visual.put_Size"] = E_FAIL;
  EXPECT_EQ(visual->put_Size({200, 100}), E_FAIL);
  EXPECT_EQ(visual->Size(), (composition::Vector2{108, 48})) << "a failed call changes nothing";

  std::shared_ptr<DispatcherQueueController> queue;
  // The options' first field is their size: 12 is accepted, 8 refused, and on refusal the output
  // is set to null.
  EXPECT_EQ(CreateDispatcherQueueController({12, DQTYPE_THREAD_CURRENT, DQTAT_COM_STA}, &queue), S_OK);
  EXPECT_EQ(CreateDispatcherQueueController({8, DQTYPE_THREAD_CURRENT, DQTAT_COM_STA}, &queue), E_INVALIDARG);
  EXPECT_EQ(queue, nullptr);
}

TEST_F(WindowCalls, IconResourcesReachTheWindowThroughWmSetIcon) {
  HWND w = ws.add_window({.title = "Tovra"});
  // An icon id with no resource added loads as null.
  EXPECT_EQ(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(2)), nullptr);
  // Registers id 1 as a 1 × 1 icon with four bytes of RGBA.
  add_icon_resource(1, 1, 1, std::string("\x01\x02\x03\xff", 4));
  HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  ASSERT_NE(icon, nullptr);
  // WM_SETICON sent to the window reaches the backend's set_window_icon; the big icon is recorded
  // as "width x height:" followed by the pixels.
  SendMessageW(w, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  SendMessageW(w, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  EXPECT_EQ(ws.window(w).big_icon, "1x1:" + std::string("\x01\x02\x03\xff", 4));
  EXPECT_TRUE(ws.window(w).small_icon.has_value());
}

}  // namespace
}  // namespace win32
