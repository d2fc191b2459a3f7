// The desktop program's entry. Exit codes: 0 after a hand-off to the running instance and
// after a normal quit, and for "--help" and "--version"; 1 when the entry ends with an error
// value ("Error: ...") or another instance of the user runs ("already running ...") or the
// guard against one cannot be made ("cannot start: ..."); 2 for a
// command line that cannot be used; 3 for an orderly stop at start-up (no display, "native
// island", "pairing QR", "video worker", "create tray icon", "open Tovra").
//
// Every end leaves through here once the application and the root state are released, so
// the video worker has been joined (and a recording finished) before the process exits; a
// termination signal takes the same way (termination.h).
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/src/main/command_line.h"
#include "app/src/main/display.h"
#include "app/src/main/handoff.h"
#include "app/src/main/launch.h"
#include "app/src/main/start_checks.h"
#include "app/src/main/startup.h"
#include "app/src/main/termination.h"
#include "app/src/view/icons.h"
#include "base/diag.h"
#include "net/src/lib/start_link.h"
#include "platform/win32/window.h"
#include "ui-surface/surface_drawing.h"
#include "ui/app.h"

namespace {

constexpr int kExitError = 1;
constexpr int kExitCommandLine = 2;
constexpr int kExitStartStop = 3;

int report(const base::Error& error) {
  std::fputs((base::report_text(error) + "\n").c_str(), stderr);
  return kExitError;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = shell::arguments_as_text(argc, argv);
  // Help and version answer before anything starts: no display, no hand-off, no network.
  if (args) {
    if (std::optional<std::string> answer = shell::early_answer(*args)) {
      std::fputs(answer->c_str(), stdout);
      return 0;
    }
  }

  // The taskbar groups the program's windows under this identity; a failure changes nothing.
  const win32::HRESULT identity = win32::SetCurrentProcessExplicitAppUserModelID(L"Tovra.Desktop");
  static_cast<void>(identity);

  if (!args) {
    base::diag(args.error().chain());
    return kExitCommandLine;
  }
  if (std::optional<std::string> mistyped = shell::mistyped_switch(*args)) {
    base::diag(*mistyped);
    return kExitCommandLine;
  }
  for (const std::string& unknown : shell::unknown_switches(*args)) base::diag(shell::unknown_switch_warning(unknown));

  std::optional<dnssd::Ipv4Address> bind_address;
  if (shell::has_switch(*args, shell::kBindIpSwitch)) {
    auto value = shell::switch_value(*args, shell::kBindIpSwitch);
    if (!value) {
      base::diag("--bind-ip needs an IPv4 address");
      return kExitCommandLine;
    }
    auto address = shell::parse_ipv4(*value);
    if (!address) {
      base::diag(shell::invalid_bind_ip_text(*value));
      return kExitError;
    }
    if (auto carried = shell::check_bind_address(*address); !carried) return report(carried.error());
    bind_address = *address;
  }

  // First, with a time limit: the hand-off's window search and the UI layer would wait for ever
  // on a display that takes connections but never answers.
  if (auto display = shell::check_display(); !display) {
    base::diag(display.error().chain());
    return kExitStartStop;
  }

  // Held until the process ends. A second start hands off to the running instance (with
  // "--bind-ip" it stops here instead).
  std::unique_ptr<shell::InstanceLock> instance = shell::platform_instance_lock();
  auto turn = shell::take_turn(*args, *instance, shell::platform_hand_off_calls(), base::steady_clock(),
                               [](base::Duration d) { std::this_thread::sleep_for(d); });
  if (!turn) {
    base::diag(turn.error().chain());
    return kExitError;
  }
  if (*turn == shell::StartTurn::HandedOff) return 0;

  // From here on SIGTERM, SIGINT and SIGHUP end the program through the main window's close;
  // one that comes before the application runs waits for it. A second one, or one after the
  // loop, gives the close a few seconds more to finish a recording's file and release the
  // frame texture, then ends the process; a third ends it at once. One that was ignored when
  // the program started (nohup) stays ignored.
  auto termination = shell::TerminationSignals::catch_signals();
  if (!termination) base::diagf("{:#}", termination.error());

  auto link = net::start_link(bind_address);
  if (!link) return report(link.error());

  // What the resource compiler puts into the executable on Windows.
  const tray::IconImage icon = shell::app_icon_image();
  win32::add_icon_resource(shell::kAppIconResource, icon.width, icon.height,
                           std::string(icon.rgba.begin(), icon.rgba.end()));

  std::optional<std::string> failure;
  {
    auto app = ui::App::create();
    if (!app) {
      base::diagf("open Tovra: {:#}", app.error());
      return kExitStartStop;
    }
    (*app)->set_asset_source(std::make_shared<view::AppAssets>());
    if (auto drawing = ui::install_shared_texture_drawing(**app); !drawing) {
      // The preview stays empty; the camera itself does not depend on it.
      base::diagf("preview: {:#}", drawing.error());
    }
    if (termination) (*termination)->deliver_to([&a = **app](int) { shell::close_main_window(a); });
    shell::LaunchArgs launch_args{std::move(*link), shell::has_switch(*args, shell::kTestPatternSwitch),
                                  shell::has_switch(*args, shell::kSystemThemeSwitch), *args};
    (*app)->run([&](ui::App& a) { shell::launch(a, std::move(launch_args)); });
    failure = shell::launch_failure();
    // Releasing the application releases the main window and with it the root state, which
    // joins the video worker.
  }
  if (failure) {
    base::diag(*failure);
    return kExitStartStop;
  }
  return 0;
}
