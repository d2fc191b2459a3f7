#include "app/src/main/startup.h"

#include <memory>

#include "app/src/main/command_line.h"
#include "app/src/main/pairing.h"
#include "app/src/main/tick.h"
#include "platform/tray/tray.h"
#include "app/src/pipeline/pipeline.h"
#include "app/src/settings/apply.h"
#include "app/src/view/main_view.h"
#include "app/src/settings/preferences.h"
#include "base/diag.h"
#include "platform/win32/window.h"

namespace shell {
namespace {

settings::WorkArea measure_work_area(win32::HWND hwnd) {
  win32::MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!win32::GetMonitorInfoW(win32::MonitorFromWindow(hwnd, win32::MONITOR_DEFAULTTONEAREST), &info)) {
    return settings::kFallbackWorkArea;
  }
  return {info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
}

// A frameless pop-up that never takes activation when clicked, with a taskbar button and a
// system menu with Minimize; each call's failure is ignored.
void restyle(win32::HWND hwnd) {
  using namespace win32;
  LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  ex &= ~(WS_EX_TOOLWINDOW | WS_EX_APPWINDOW | WS_EX_NOACTIVATE);
  ex |= WS_EX_NOACTIVATE | WS_EX_APPWINDOW;
  SetWindowLongPtrW(hwnd, GWL_EXSTYLE, ex);
  LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  style &= ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX);
  style |= WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;
  SetWindowLongPtrW(hwnd, GWL_STYLE, style);
  SetWindowTextW(hwnd, L"Tovra");
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  if (HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconResource))) {
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  SetWindowSubclass(hwnd, island::subclass_proc, island::kSubclassId, 0);
}

}  // namespace

tray::IconImage app_icon_image() {
  constexpr int kSide = 32;
  tray::IconImage image{kSide, kSide, std::vector<uint8_t>(kSide * kSide * 4)};
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // A 24 x 12 pill centred in the square, its ends half circles.
      const float cy = 15.5f, left = 10.0f, right = 21.0f, radius = 6.0f;
      const float px = static_cast<float>(x), py = static_cast<float>(y);
      const float dx = px < left ? left - px : (px > right ? px - right : 0.0f);
      const bool pill = dx * dx + (py - cy) * (py - cy) <= radius * radius;
      uint8_t* p = &image.rgba[static_cast<size_t>(y * kSide + x) * 4];
      p[0] = pill ? 0xF4 : 0x14;
      p[1] = pill ? 0xF1 : 0x18;
      p[2] = pill ? 0xEA : 0x1F;
      p[3] = 0xFF;
    }
  }
  return image;
}

namespace {

struct TrayParts {
  std::unique_ptr<tray::TrayIcon> icon;
  std::shared_ptr<tray::MenuItem> show, hide, pause, settings, quit;
};

base::Result<TrayParts> create_tray() {
  TrayParts parts;
  std::shared_ptr<tray::Menu> menu = TRY(tray::Menu::create());
  parts.show = TRY(menu->append("show tovra"));
  parts.hide = TRY(menu->append("hide tovra"));
  parts.pause = TRY(menu->append("pause camera"));
  parts.settings = TRY(menu->append("settings"));
  parts.quit = TRY(menu->append("quit tovra"));
  parts.icon = TRY(tray::TrayIcon::create(tray::TrayIconOptions{
      .tooltip = "tovra \xC2\xB7 your camera buddy", .menu = menu, .icon = app_icon_image(), .menu_on_left_click = true}));
  return parts;
}

}  // namespace

StartupHooks default_startup_hooks() {
  StartupHooks hooks;
  hooks.worker = [](net::Link link, bool test_pattern, capture::CaptureShares shares) {
    pipeline::pipeline_thread(pipeline::PipelineArgs{std::move(link), test_pattern, std::move(shares)});
  };
  return hooks;
}

bool opens_expanded(const std::vector<std::string>& args, bool first_launch) {
  if (has_switch(args, kMinimizedSwitch) || has_switch(args, kCompactFixtureSwitch)) return false;
  if (first_launch) return true;
  return has_switch(args, kExpandedSwitch) || has_switch(args, kSettingsSwitch);
}

base::Result<Tovra> start_tovra(ui::Window& window, ui::Context<Tovra>& cx, net::Link link, bool test_pattern,
                                bool system_theme, const std::vector<std::string>& args, const StartupHooks& hooks) {
  const base::Clock& clock = base::steady_clock();
  const base::TimePoint now = clock.now();

  // 1-4.
  settings::LoadedPreferences loaded = settings::load_preferences();
  const win32::HWND hwnd = island::hwnd(window);
  if (!hwnd) return base::fail("native island");
  settings::SettingsModel model;
  model.preferences = loaded.preferences;
  model.cached_work_area = measure_work_area(hwnd);
  const bool motion = model.preferences.motion;
  settings::SharedSettingsModel shared_model = settings::make_settings_model(std::move(model));

  // 5-6: the pairing address, before the link moves into the worker.
  const std::string address = pairing_address(link);
  auto qr = encode_pairing_qr(address);
  if (!qr) return base::fail("pairing QR");
  if (auto file = switch_value(args, kPairingFileSwitch)) {
    if (auto written = write_pairing_file(std::string(*file), address); !written) {
      base::diagf("pairing file: {:#}", written.error());
    }
  }

  // 7-9.
  base::Sender<net::Control> commands = link.commands;
  capture::CaptureShares shares = capture::make_capture_shares(has_switch(args, kPausedSwitch));
  // The worker body is a copyable function; the link travels in a shared box and is moved out
  // once, on the worker's thread.
  auto boxed = std::make_shared<net::Link>(std::move(link));
  auto started = capture::CaptureController::start(
      std::move(shares), [worker = hooks.worker, boxed, test_pattern](capture::CaptureShares s) {
        worker(std::move(*boxed), test_pattern, std::move(s));
      });
  boxed.reset();
  if (!started) return base::fail("video worker");
  std::unique_ptr<capture::CaptureController> capture = std::move(*started);

  // 10.
  auto tray = create_tray();
  if (!tray) return base::fail("create tray icon");

  // 11.
  window.on_should_close(view::window_observer(window.handle(), cx.weak_entity()));

  // 12-14.
  const bool expanded = opens_expanded(args, loaded.first_launch);
  restyle(hwnd);
  island::IslandState island_state(expanded);
  island::place(island_state, window);

  // 15-16.
  ui::FocusHandle focus = cx.focus_handle();
  ui::Entity<settings::Settings> settings_view = cx.app().new_entity<settings::Settings>(
      [&](ui::Context<settings::Settings>&) {
        return settings::make_settings(settings::capture_folder_label(capture::CaptureKind::Photo),
                                       settings::capture_folder_label(capture::CaptureKind::Video), focus,
                                       shared_model);
      });

  // 17: the first pass comes 16 ms after this returns.
  spawn_tick_loop(cx.app(), window.handle(), cx.weak_entity());

  // 18.
  win32::BOOL animations = win32::TRUE;
  if (!win32::SystemParametersInfoW(win32::SPI_GETCLIENTAREAANIMATION, 0, &animations, 0)) animations = win32::TRUE;

  // 19-26.
  std::optional<base::Duration> exit_after;
  if (auto value = switch_value(args, kExitAfterSwitch)) exit_after = parse_exit_after(*value);

  return Tovra{
      .clock = &clock,
      .commands = std::move(commands),
      .capture = std::move(capture),
      .status = {},
      .pairing_qr = std::move(*qr),
      .tray = std::move(tray->icon),
      .show_item = std::move(tray->show),
      .hide_item = std::move(tray->hide),
      .pause_item = std::move(tray->pause),
      .settings_item = std::move(tray->settings),
      .quit_item = std::move(tray->quit),
      .island = std::move(island_state),
      .started_at = now,
      .exit_after = exit_after,
      .live_since = std::nullopt,
      .mood = 0,
      .previous_mood = 0,
      .mood_changed_at = now,
      .phone_seen_at = std::nullopt,
      .overlay_ticked_at = now,
      .overlay_window = std::nullopt,
      .placement_cell = settings::make_placement_cell(),
      .settings_model = std::move(shared_model),
      .settings_view = std::move(settings_view),
      .settings_focus = focus,
      .quality_index = 0,
      .pairing_card = true,
      .settings_requested = has_switch(args, kSettingsSwitch),
      .settings_open = false,
      .system_animations = animations != win32::FALSE,
      .animate = motion,
      .system_theme = system_theme,
  };
}

base::Result<Tovra> Tovra::create(ui::Window& window, ui::Context<Tovra>& cx, net::Link link, bool test_pattern,
                                  bool system_theme, const std::vector<std::string>& args) {
  return start_tovra(window, cx, std::move(link), test_pattern, system_theme, args, default_startup_hooks());
}

}  // namespace shell
