/*
 * Builds the program's running state from its switches and saved preferences. Preferences are
 * loaded and the work area is measured into a shared settings model. The pairing QR is made and
 * optionally written to a file. The capture controller is then started with the worker from
 * StartupHooks on its own thread. After that come the tray, the restyled native window with the
 * island placed, the settings view and the tick loop, and all of it is gathered into one Tovra.
 * The tray's icon is drawn in code: layered rounded boxes rasterized with 4 x 4 supersampling.
 */
#include "app/src/main/startup.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/src/capture/clip_recovery.h"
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

// The work area of the monitor nearest the window, as left, top, right, bottom; if GetMonitorInfoW
// fails, the settings' fallback is used instead.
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
  // Clearing before setting makes the result the same whatever bits the window had; dropping
  // WS_EX_TOOLWINDOW is what lets the taskbar button appear.
  ex &= ~(WS_EX_TOOLWINDOW | WS_EX_APPWINDOW | WS_EX_NOACTIVATE);
  ex |= WS_EX_NOACTIVATE | WS_EX_APPWINDOW;
  SetWindowLongPtrW(hwnd, GWL_EXSTYLE, ex);
  LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  // The caption and sizing frame go, which leaves a frameless pop-up that still keeps its system
  // menu and Minimize.
  style &= ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX);
  style |= WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;
  SetWindowLongPtrW(hwnd, GWL_STYLE, style);
  SetWindowTextW(hwnd, L"Tovra");
  // SWP_FRAMECHANGED makes Windows apply the new styles; the other flags keep position, size,
  // z-order and activation unchanged.
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  // The icon comes from the executable's own resources; when it cannot be loaded the window keeps
  // its default icon.
  if (HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconResource))) {
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  SetWindowSubclass(hwnd, island::subclass_proc, island::kSubclassId, 0);
}

}  // namespace

namespace {

// A rounded rectangle in pixels, its straight edges already on the pixel grid.
struct RoundedBox {
  // Pixel coordinates; coverage treats left and top as inside and right and bottom as outside.
  float left, top, right, bottom, radius;
  // Read as 0xRRGGBB by shifts of 16, 8 and 0.
  uint32_t rgb;
};

// How much of the pixel (x, y) the box covers, from 4 x 4 samples.
float coverage(const RoundedBox& b, int x, int y) {
  int inside = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      const float px = x + (sx + 0.5f) / 4;
      const float py = y + (sy + 0.5f) / 4;
      if (px < b.left || px >= b.right || py < b.top || py >= b.bottom) continue;
      // The radius is clamped to half the shorter side. At side 32 the pupil snaps to 14..18 by
      // 16..20 with radius 2.13, and is clamped to 2, a full circle.
      const float r = std::min({b.radius, (b.right - b.left) / 2, (b.bottom - b.top) / 2});
      const float dx = std::max({b.left + r - px, px - (b.right - r), 0.0f});
      const float dy = std::max({b.top + r - py, py - (b.bottom - r), 0.0f});
      // A sample on a straight stretch has dx = dy = 0 and counts; near a corner it counts only
      // within r of that corner's circle centre.
      inside += dx * dx + dy * dy <= r * r;
    }
  }
  // Counts of 0 to 16 samples, so 8 inside gives 0.5.
  return inside / 16.0f;
}

}  // namespace

tray::IconImage app_icon_image(int side) {
  // Out-of-range sides are clamped, so 0 yields an 8 x 8 image and 1000 a 256 x 256 one.
  side = std::clamp(side, 8, 256);
  constexpr uint32_t kTile = 0x111820;  // the island's dark tint, opaque
  constexpr uint32_t kRim = 0x4A5260;
  constexpr uint32_t kYellow = 0xFFE76B;
  constexpr uint32_t kEye = 0x15160F;
  const float s = static_cast<float>(side);
  // The mascot's design square of 24 units fills the tile less a margin; its edges snap to
  // whole pixels.
  const float unit = s * 0.8f / 24;
  const float centre = s / 2;
  const auto box = [&](float x, float y, float w, float h, float r, uint32_t rgb) {
    return RoundedBox{std::round(centre + x * unit), std::round(centre + y * unit),
                      std::round(centre + (x + w) * unit), std::round(centre + (y + h) * unit),
                      std::max(r * unit, 0.5f), rgb};
  };
  // At least one pixel: side 32 gives 1, side 256 gives 8.
  const float rim = std::max(1.0f, std::round(s / 32));
  // Painted in array order, each later box over the earlier ones; the inner tile's radius shrinks
  // by the rim so that both curves share their centres.
  const RoundedBox layers[] = {
      {0, 0, s, s, s * 0.3f, kRim},
      {rim, rim, s - rim, s - rim, s * 0.3f - rim, kTile},
      // The mascot at rest with a phone present, as the pill draws it, a unit lower so that
      // its bumps and feet sit evenly in the tile.
      box(-9, -5, 18, 14, 5, kYellow),       // body
      box(2, -8, 6, 5, 2, kYellow),          // top-right bump
      box(-7, -7, 4, 3, 1.5f, kYellow),      // top-left bump
      box(-6, 8, 3, 2, 1, kYellow),          // left foot
      box(3, 8, 3, 2, 1, kYellow),           // right foot
      box(-5, -3, 10, 10, 5, kEye),          // eye
      box(-2, 0, 4, 4, 2, kYellow),          // pupil
  };
  // Row-major RGBA, 4 bytes per pixel, straight (not premultiplied) alpha once filled.
  tray::IconImage image{side, side, std::vector<uint8_t>(static_cast<size_t>(side) * side * 4)};
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      float r = 0, g = 0, b = 0, a = 0;  // premultiplied, painted bottom to top
      for (const RoundedBox& layer : layers) {
        const float c = coverage(layer, x, y);
        if (c == 0) continue;
        // Source-over with coverage as the layer's alpha: the earlier colour keeps (1 - c) and the
        // layer adds its colour times c.
        r = r * (1 - c) + ((layer.rgb >> 16) & 0xFF) * c;
        g = g * (1 - c) + ((layer.rgb >> 8) & 0xFF) * c;
        b = b * (1 - c) + (layer.rgb & 0xFF) * c;
        a = a * (1 - c) + c;
      }
      uint8_t* p = &image.rgba[(static_cast<size_t>(y) * side + x) * 4];
      // Dividing by alpha undoes the premultiplication, so a pixel half covered by yellow alone
      // gets full yellow with alpha lround(127.5) = 128; an uncovered pixel is transparent black.
      const auto channel = [a](float v) { return static_cast<uint8_t>(std::lround(a > 0 ? v / a : 0)); };
      p[0] = channel(r);
      p[1] = channel(g);
      p[2] = channel(b);
      p[3] = static_cast<uint8_t>(std::lround(a * 255));
    }
  }
  return image;
}

namespace {

// The handles the Tovra keeps, so that it can react to the menu's items and change them later.
struct TrayParts {
  std::unique_ptr<tray::TrayIcon> icon;
  std::shared_ptr<tray::MenuItem> show, hide, pause, settings, quit;
};

base::Result<TrayParts> create_tray() {
  TrayParts parts;
  // The island's dark look rather than the platform's default menu.
  std::shared_ptr<tray::Menu> menu = TRY(tray::Menu::create(tray::MenuLook{.background = 0x111820,
                                                                          .text = 0xF1F3F5,
                                                                          .highlight = 0x2A3340,
                                                                          .border = 0x2A303A,
                                                                          .font_family = "Inter",
                                                                          .font_pixels = 13}));
  // Items appear in append order, so Quit Tovra is last, the item the tray test reaches with one
  // Up key; any failure ends create_tray with that error.
  parts.show = TRY(menu->append("Show Tovra"));
  parts.hide = TRY(menu->append("Hide Tovra"));
  parts.pause = TRY(menu->append("Pause camera"));
  parts.settings = TRY(menu->append("Settings"));
  parts.quit = TRY(menu->append("Quit Tovra"));
  std::vector<tray::IconImage> sizes;
  // The sizes in kTrayIconSides are drawn ahead of time; the draw callback covers any other size
  // the tray asks for.
  for (int side : kTrayIconSides) sizes.push_back(app_icon_image(side));
  parts.icon = TRY(tray::TrayIcon::create(tray::TrayIconOptions{.tooltip = "tovra \xC2\xB7 your camera buddy",
                                                                .menu = menu,
                                                                .icon = app_icon_image(),
                                                                .other_sizes = std::move(sizes),
                                                                .draw = [](int side) { return app_icon_image(side); },
                                                                .menu_on_left_click = true}));
  return parts;
}

}  // namespace

// Tests can replace the worker; by default it runs the pipeline with the link, the test-pattern
// flag and the capture shares.
StartupHooks default_startup_hooks() {
  StartupHooks hooks;
  hooks.worker = [](net::Link link, bool test_pattern, capture::CaptureShares shares) {
    pipeline::pipeline_thread(pipeline::PipelineArgs{std::move(link), test_pattern, std::move(shares)});
  };
  return hooks;
}

// --minimized or the compact fixture wins over everything, so a first launch with --minimized
// opens at rest; otherwise a first launch opens expanded, and later launches only with --expanded
// or --settings.
bool opens_expanded(const std::vector<std::string>& args, bool first_launch) {
  if (has_switch(args, kMinimizedSwitch) || has_switch(args, kCompactFixtureSwitch)) return false;
  if (first_launch) return true;
  return has_switch(args, kExpandedSwitch) || has_switch(args, kSettingsSwitch);
}

base::Result<Tovra> start_tovra(ui::Window& window, ui::Context<Tovra>& cx, net::Link link, bool test_pattern,
                                bool system_theme, const std::vector<std::string>& args, const StartupHooks& hooks) {
  const base::Clock& clock = base::steady_clock();
  const base::TimePoint now = clock.now();

  settings::LoadedPreferences loaded = settings::load_preferences();
  const win32::HWND hwnd = island::hwnd(window);
  // Without a native window handle the start fails before any worker or tray exists.
  if (!hwnd) return base::fail("native island");
  settings::SettingsModel model;
  model.preferences = loaded.preferences;
  model.saves_withheld = loaded.saves_withheld;
  model.cached_work_area = measure_work_area(hwnd);
  // Read before the model is moved into the shared model, where it is no longer at hand.
  const bool motion = model.preferences.motion;
  settings::SharedSettingsModel shared_model = settings::make_settings_model(std::move(model));

  // The pairing address is read before the link moves into the worker.
  const std::string address = pairing_address(link);
  auto qr = encode_pairing_qr(address);
  if (!qr) return base::fail("pairing QR");
  // A pairing file that cannot be written is only logged; the start goes on.
  if (auto file = switch_value(args, kPairingFileSwitch)) {
    if (auto written = write_pairing_file(std::string(*file), address); !written) {
      base::diagf("pairing file: {:#}", written.error());
    }
  }

  // Copied out of the link while it is still here, since the link itself moves into the worker's
  // box.
  base::Sender<net::Control> commands = link.commands;
  std::function<void()> wake_worker = link.events.waker();
  // With --paused, capture starts paused.
  capture::CaptureShares shares = capture::make_capture_shares(has_switch(args, kPausedSwitch));
  // What the load had to say about the settings file, once; the error stream has had it in full.
  if (loaded.notice) capture::set_notice(*shares.capture, *loaded.notice);
  // Before the worker runs, so that no recording of this run is taken for one cut off before.
  capture::start_clip_recovery(shares.capture);
  // The worker body is a copyable function; the link travels in a shared box and is moved out
  // once, on the worker's thread.
  auto boxed = std::make_shared<net::Link>(std::move(link));
  auto started = capture::CaptureController::start(
      std::move(shares), [worker = hooks.worker, boxed, test_pattern](capture::CaptureShares s) {
        worker(std::move(*boxed), test_pattern, std::move(s));
      });
  // From here only the worker closure holds the box, so the link lives exactly as long as the
  // worker's copy of the closure needs it.
  boxed.reset();
  if (!started) return base::fail("video worker");
  std::unique_ptr<capture::CaptureController> capture = std::move(*started);
  // The controller gets the link's waker only after the start has succeeded.
  capture->wake_worker = std::move(wake_worker);

  auto tray = create_tray();
  if (!tray) return base::fail("create tray icon");

  // The observer holds a weak reference, so a close request after the Tovra has gone finds nothing
  // to call.
  window.on_should_close(view::window_observer(window.handle(), cx.weak_entity()));

  const bool expanded = opens_expanded(args, loaded.first_launch);
  // The window is restyled to its frameless form before the island places it.
  restyle(hwnd);
  island::IslandState island_state(expanded);
  island::place(island_state, window);

  ui::FocusHandle focus = cx.focus_handle();
  // The settings view shares one model and one focus handle with the Tovra, so edits in either are
  // seen by both.
  ui::Entity<settings::Settings> settings_view = cx.app().new_entity<settings::Settings>(
      [&](ui::Context<settings::Settings>&) {
        return settings::make_settings(settings::capture_folder_label(capture::CaptureKind::Photo),
                                       settings::capture_folder_label(capture::CaptureKind::Video), focus,
                                       shared_model);
      });

  // The first pass comes 16 ms after this returns.
  spawn_tick_loop(cx.app(), window.handle(), cx.weak_entity());

  win32::BOOL animations = win32::TRUE;
  // If the system setting cannot be read, animations count as on.
  if (!win32::SystemParametersInfoW(win32::SPI_GETCLIENTAREAANIMATION, 0, &animations, 0)) animations = win32::TRUE;

  std::optional<base::Duration> exit_after;
  // Without the switch exit_after stays empty; the e2e test's "--exit-after 2" ends the program
  // after at least 2 s.
  if (auto value = switch_value(args, kExitAfterSwitch)) exit_after = parse_exit_after(*value);

  // Every timestamp starts at the same now, the moods at 0, and the settings view closed, even
  // when --settings asked for it; settings_requested carries that request instead.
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

// The production entry: the same start as tests drive, with the default worker.
base::Result<Tovra> Tovra::create(ui::Window& window, ui::Context<Tovra>& cx, net::Link link, bool test_pattern,
                                  bool system_theme, const std::vector<std::string>& args) {
  return start_tovra(window, cx, std::move(link), test_pattern, system_theme, args, default_startup_hooks());
}

}  // namespace shell
