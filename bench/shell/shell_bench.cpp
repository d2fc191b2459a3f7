// The shell's per-frame tick on the X11 stand-ins: the CPU of one pass, and the intervals
// between passes of the real 16 ms loop over 60 s while the island shows the live preview of
// a texture another thread publishes at 30 frames a second.
//
// Needs an X server: the one DISPLAY names, or an Xvfb with openbox that the benchmark starts.
// Targets: pass p99 under 1 ms; interval p99 under 20 ms (16 ms plus the pass and the frame).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/src/main/handoff.h"
#include "app/src/main/test_root.h"
#include "app/src/main/tick.h"
#include "base/env.h"
#include "base/testing/child_process.h"
#include "decode/src/gpu/gpu.h"
#include "platform/win32/window.h"
#include "ui-surface/surface_drawing.h"
#include "ui/app.h"
#include "vcam/src/transport/frame_transport.h"

namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The X server, the application, the main window and a root state without start-up.
struct Session {
  std::unique_ptr<ChildProcess> xvfb;
  std::unique_ptr<ChildProcess> wm;
  std::unique_ptr<ui::App> app;
  std::unique_ptr<shell::testing::TestRoot> root;
  std::optional<ui::Entity<shell::Tovra>> entity;
  ui::WindowHandle window;
  std::string error;

  Session() {
    if (!base::env_var("DISPLAY")) {
      xvfb = ChildProcess::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
      auto number = xvfb ? xvfb->wait_for_line_starting("", 30s) : std::nullopt;
      if (!number || number->empty()) {
        error = "no DISPLAY and Xvfb cannot start";
        return;
      }
      ::setenv("DISPLAY", (":" + *number).c_str(), 1);
      wm = ChildProcess::spawn({"openbox", "--sm-disable"});
      std::this_thread::sleep_for(1s);
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The frame texture's name, apart from any program running on the machine.
    ::setenv("TOVRA_SHARED_NAMESPACE", ("shell-bench-" + std::to_string(::getpid())).c_str(), 1);
    auto created = ui::App::create();
    if (!created) {
      error = created.error().chain();
      return;
    }
    app = std::move(*created);
    if (auto drawing = ui::install_shared_texture_drawing(*app); !drawing) error = drawing.error().chain();
    root = std::make_unique<shell::testing::TestRoot>(*app);
    root->root->clock = &base::steady_clock();
    root->root->island.clock = &base::steady_clock();
    ui::WindowOptions options;
    options.bounds = ui::Bounds{{924, 8}, {72, 32}};
    options.title = "Tovra";
    options.kind = ui::WindowKind::PopUp;
    options.focus = false;
    options.movable = false;
    options.resizable = false;
    options.minimizable = false;
    options.stay_on_top = true;  // as the program opens it
    auto opened = app->open_window(options, [&](ui::Window&, ui::App& a) -> ui::AnyView {
      entity.emplace(a.new_entity<shell::Tovra>([&](ui::Context<shell::Tovra>&) { return std::move(*root->root); }));
      return *entity;
    });
    if (!opened) {
      error = opened.error().chain();
      return;
    }
    window = *opened;
    app->run_until_idle();
  }

  ~Session() {
    entity.reset();
    root.reset();
    app.reset();
  }

  void tick() {
    ui::Window* w = app->window(window);
    entity->update(*app, [&](shell::Tovra& t, ui::Context<shell::Tovra>& cx) { t.tick(*w, cx); });
  }
  shell::Tovra& tovra() { return const_cast<shell::Tovra&>(entity->read(*app)); }
};

std::unique_ptr<Session> g_session;

// Made on first use; `main` drops it before Qt's own globals go.
Session& session() {
  if (!g_session) g_session = std::make_unique<Session>();
  return *g_session;
}

// Publishes the test pattern into the shared frame texture at 30 frames a second.
class Publisher {
 public:
  Publisher() {
    auto gpu = decode::create_device();
    if (!gpu) return;
    auto transport = vcam::create_frame_transport(std::move(*gpu));
    if (!transport) return;
    transport_ = std::move(*transport);
    thread_ = std::thread([this] {
      uint64_t counter = 0;
      while (!stop_) {
        if (auto written = vcam::write_test_pattern(*transport_, counter++); !written) return;
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  ~Publisher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool running() const { return transport_ != nullptr; }

 private:
  std::unique_ptr<vcam::FrameTransport> transport_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One pass with the island resting, nothing to do but read the window and the status.
void BM_TickPassResting(benchmark::State& state) {
  Session& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<double> cpu;
  for (auto _ : state) {
    const double start = thread_cpu_us();
    s.tick();
    cpu.push_back(thread_cpu_us() - start);
    s.app->run_until_idle();
  }
  state.counters["cpu_p50_us"] = percentile(cpu, 0.5);
  state.counters["cpu_p99_us"] = percentile(cpu, 0.99);
}
BENCHMARK(BM_TickPassResting)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The real loop for 60 s, expanded over a live preview; the interval from one pass's start to
// the next includes the frame the pass asks for.
void BM_TickLoopLive60s(benchmark::State& state) {
  Session& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  Publisher publisher;
  if (!publisher.running()) return state.SkipWithError("cannot publish the frame texture");
  capture::PipelineStatus live;
  live.live = true;
  live.source_label = "Bench phone";
  live.stream_format = capture::StreamFormat{1920, 1080, 30};
  s.tovra().capture->status->set(live);
  s.tovra().settings_model.borrow()->preferences.overlay = false;
  win32::SetPropW(win32::hwnd_from_native(s.app->window(s.window)->native_handle()),
                  win32::to_wide(shell::kRevealProperty).c_str(), reinterpret_cast<win32::HANDLE>(1));

  struct Stats {
    std::vector<double> intervals;
    std::vector<double> passes;
    std::optional<std::chrono::steady_clock::time_point> last;
    double pass_start = 0;
  };
  for (auto _ : state) {
    auto stats = std::make_shared<Stats>();
    shell::spawn_tick_loop(*s.app, s.window, s.entity->downgrade(), [stats](shell::TickPhase phase) {
      const auto now = std::chrono::steady_clock::now();
      if (phase == shell::TickPhase::Before) {
        if (stats->last) stats->intervals.push_back(std::chrono::duration<double, std::milli>(now - *stats->last).count());
        stats->last = now;
        stats->pass_start = thread_cpu_us();
      } else {
        stats->passes.push_back(thread_cpu_us() - stats->pass_start);
      }
    });
    const auto end = std::chrono::steady_clock::now() + 60s;
    s.app->run_until([&] { return std::chrono::steady_clock::now() >= end; }, 61s);
    state.counters["passes"] = static_cast<double>(stats->passes.size());
    state.counters["interval_p50_ms"] = percentile(stats->intervals, 0.5);
    state.counters["interval_p99_ms"] = percentile(stats->intervals, 0.99);
    state.counters["interval_max_ms"] = percentile(stats->intervals, 1.0);
    state.counters["pass_cpu_p99_us"] = percentile(stats->passes, 0.99);
  }
  // The loop ends with the root state when the session goes.
}
BENCHMARK(BM_TickLoopLive60s)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_session.reset();
  return 0;
}
