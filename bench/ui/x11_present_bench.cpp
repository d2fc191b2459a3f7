// What showing a frame costs on a real X server, by the size of what changed:
//
// - BM_PresentWhole/W/H: every frame changes the whole W x H window, as the overlay's picture
//   does (1843 x 1037 is the overlay at its largest on a 1920 x 1080 screen) and as the resting
//   island's small window does (72 x 32).
// - BM_PresentPart/W/H: every frame changes a 40 x 20 part of the window, as the expanded
//   island's hover and clip-time changes do.
//
// Per frame: "wall_ms" up to the server's answer to a round trip after the frame (so the
// server has taken the pixels), "client_cpu_ms" the process's CPU time (every thread),
// "server_cpu_ms" the X server's CPU time (only for the Xvfb the benchmark starts itself).
// Needs an X server: the one DISPLAY names, or an Xvfb that the benchmark starts. Run it once
// as it is and once with QT_XCB_NO_MITSHM=1 to see both of Qt's ways to send whole frames.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <QGuiApplication>

#include "base/env.h"
#include "base/testing/cpu_time.h"
#include "platform/win32/testing/x_session.h"
#include "ui/app.h"
#include "ui/testing/test_app.h"
#include "ui/window.h"

namespace {


double process_cpu_ms() { return base::testing::process_cpu_us() / 1e3; }

// utime + stime of a process from /proc, in ms.
double other_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long utime = 0;
  unsigned long stime = 0;
  // Fields after the command: state is field 3, utime 14, stime 15.
  if (std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Server {
  std::unique_ptr<win32::testing::XSession> session;  // absent when DISPLAY names a server
  std::unique_ptr<ui::App> app;
  std::string error;

  Server() {
    if (!base::env_var("DISPLAY")) {
      auto started = win32::testing::XSession::start({.width = 1920, .height = 1080, .window_manager = false});
      if (!started) {
        error = "no DISPLAY and " + started.error().text();
        return;
      }
      session = std::move(*started);
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    auto created = ui::App::create();
    if (!created) {
      error = created.error().chain();
      return;
    }
    app = std::move(*created);
  }
  ~Server() { app.reset(); }

  double server_cpu_ms() const { return session ? other_cpu_ms(session->server_pid()) : 0; }

  // A round trip: the server has handled every request sent before it.
  static void sync() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
};

Server& server() {
  static Server s;
  return s;
}

void present(benchmark::State& state, bool whole) {
  Server& s = server();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const float width = static_cast<float>(state.range(0));
  const float height = static_cast<float>(state.range(1));
  auto frame = std::make_shared<int>(0);
  ui::Entity<ui::testing::FunctionView> view = s.app->new_entity<ui::testing::FunctionView>(
      [&](ui::Context<ui::testing::FunctionView>&) {
        return ui::testing::FunctionView{[frame, whole](ui::Window&, ui::Context<ui::testing::FunctionView>&) {
          const uint32_t shade = 0x202020u + static_cast<uint32_t>(*frame % 64) * 0x010203u;
          if (whole) return ui::into_element(ui::div().size_full().bg(ui::rgb(shade)));
          return ui::into_element(ui::div().size_full().bg(ui::rgb(0x202020)).child(
              ui::div().absolute().top(10).left(10).w(40).h(20).bg(ui::rgb(shade))));
        }};
      });
  ui::WindowOptions options;
  options.bounds = ui::Bounds{{0, 0}, {width, height}};
  options.title = "present bench";
  options.focus = false;
  options.scale_factor = 1;
  auto handle = s.app->open_window(options, [&](ui::Window&, ui::App&) { return ui::AnyView(view); });
  if (!handle) {
    state.SkipWithError(handle.error().chain().c_str());
    return;
  }
  ui::Window& w = *s.app->window(*handle);
  // Until the server shows the window, frames are held back.
  for (int i = 0; i < 200 && !w.draw(); ++i) s.app->run_until_idle();
  for (int i = 0; i < 20; ++i) s.app->run_until_idle();
  double wall = 0;
  double client = 0;
  double server_cpu = 0;
  for (auto _ : state) {
    ++*frame;
    view.notify(*s.app);
    const auto start = std::chrono::steady_clock::now();
    const double client_start = process_cpu_ms();
    const double server_start = s.server_cpu_ms();
    if (!w.draw()) state.SkipWithError("frame failed");
    Server::sync();
    wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    client += process_cpu_ms() - client_start;
    server_cpu += s.server_cpu_ms() - server_start;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = wall / n;
  state.counters["client_cpu_ms"] = client / n;
  if (s.session) state.counters["server_cpu_ms"] = server_cpu / n;
  s.app->close_window(*handle);
  s.app->run_until_idle();
}

void BM_PresentWhole(benchmark::State& state) { present(state, true); }
void BM_PresentPart(benchmark::State& state) { present(state, false); }

BENCHMARK(BM_PresentWhole)->Args({1843, 1037})->Args({921, 518})->Args({72, 32})->Iterations(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentPart)->Args({1843, 1037})->Args({424, 600})->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server().app.reset();
  return 0;
}
