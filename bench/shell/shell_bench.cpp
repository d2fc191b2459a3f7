// The shell's per-frame tick on the X11 stand-ins: the CPU of one pass, and the real 16 ms
// loop with everything the program does between passes (the frames it draws, the events it
// waits for), in four states of the main window:
//
// - BM_TickLoopLive: expanded over the live preview of a 1920 x 1080 texture that another
//   thread publishes at 60 frames a second, 60 s. "ui_thread_cpu_percent" is the UI thread's
//   CPU time over the wall time (the publisher's and Qt's own threads are left out),
//   "tick_pass_cpu_percent" the share of it in the tick passes alone; the intervals run from
//   one pass's start to the next. "hold_max_ms" is the longest time the preview held the
//   frame texture's mutex (from taking it to letting go after the copy; the writer waits at
//   most 5 ms), "hold_mean_ms" the mean, "holds_over_2ms" how many took longer than 2 ms;
//   "writer_wait_max_ms" / "_p99_ms" are the publisher's own waits for the mutex and
//   "writer_dropped" the pictures it dropped at 5 ms. Targets: UI thread under 25 % of a
//   core, interval p99 under 20 ms (16 ms plus the pass and the frame), longest hold under
//   2 ms.
// - BM_PlainCopyLoop: the holds' baseline, a plain memcpy of the picture's bytes 60 times a
//   second for as long as the live loop; "copy_max_ms" is the longest.
// - BM_TickLoopResting, BM_TickLoopStaticCard (the pairing card, expanded, no phone) and
//   BM_TickLoopMinimised, 10 s each: "process_cpu_percent" is the CPU time of the whole
//   process (every thread) over the wall time, beside the tick passes' share. Target: under 1.
//   "frames_drawn" counts the frames the window drew rather than only built (a scene equal to
//   the one shown is not drawn again; the resting pill and the card move a little every frame).
// - BM_TickLoopRestingStill and BM_TickLoopStaticCardStill: the same with the motion setting
//   off, so that nothing moves: the loop apart from the frames the moving figures ask for.
//
// TOVRA_BENCH_SECONDS shortens the runs. Needs an X server: the one DISPLAY names, or an Xvfb
// with openbox that the benchmark starts. Target for BM_TickPassResting: pass p99 under 1 ms.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/src/main/handoff.h"
#include "app/src/main/test_root.h"
#include "app/src/main/tick.h"
#include "base/env.h"
#include "base/mutex.h"
#include "base/testing/child_process.h"
#include "base/testing/cpu_time.h"
#include "decode/src/gpu/gpu.h"
#include "platform/win32/testing/x_session.h"
#include "platform/win32/window.h"
#include "ui-surface/surface_drawing.h"
#include "ui/app.h"
#include "ui/window.h"
#include "vcam/src/transport/frame_transport.h"

namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;

using base::testing::process_cpu_us;
using base::testing::thread_cpu_us;

std::chrono::seconds run_length(std::chrono::seconds fallback) {
  if (auto text = base::env_var("TOVRA_BENCH_SECONDS")) {
    return std::min(fallback, std::chrono::seconds(std::max(1, std::atoi(text->c_str()))));
  }
  return fallback;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double count_over(const std::vector<double>& v, double limit) {
  return static_cast<double>(std::ranges::count_if(v, [limit](double x) { return x > limit; }));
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

  // What the tick loop's passes record while a benchmark listens; the loop runs from its first
  // use to the end of the session.
  struct LoopStats {
    std::vector<double> intervals;  // ms
    std::vector<double> passes;     // us of the UI thread's CPU
    std::optional<std::chrono::steady_clock::time_point> last;
    double pass_start = 0;
  };
  std::shared_ptr<std::shared_ptr<LoopStats>> listener = std::make_shared<std::shared_ptr<LoopStats>>();
  bool loop_running = false;
  // Where the surface drawing records how long it held the frame texture's mutex (ms), while
  // a benchmark listens.
  std::shared_ptr<std::shared_ptr<std::vector<double>>> holds = std::make_shared<std::shared_ptr<std::vector<double>>>();

  Session() {
    if (!base::env_var("DISPLAY")) {
      xvfb = ChildProcess::spawn({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
      // Its warnings (other servers hold the first displays) share the pipe.
      auto number = xvfb ? xvfb->wait_for_number(30s) : std::nullopt;
      if (!number || number->empty()) {
        error = "no DISPLAY and Xvfb cannot start";
        return;
      }
      ::setenv("DISPLAY", (":" + *number).c_str(), 1);
      wm = ChildProcess::spawn({"openbox", "--sm-disable"});
      if (auto managing = win32::testing::wait_for_window_manager(":" + *number, 30s); !managing) {
        error = managing.error().text();
        return;
      }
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
    if (auto gpu = ui::create_surface_device()) {
      // The drawing's own steps, with the time the texture's mutex is held measured.
      auto drawing = std::make_shared<ui::SurfaceDrawing>(std::move(*gpu));
      app->set_surface_drawer([drawing, holds = holds](ui::SurfaceDrawContext& cx,
                                                       std::span<const ui::SharedTextureSurface> run) -> base::Result<void> {
        for (const ui::SharedTextureSurface& surface : run) {
          const std::optional<ui::SurfaceDrawing::OpenedTexture> opened = TRY(drawing->open_texture(surface.name));
          if (!opened) continue;
          const bool copied = TRY(drawing->copy_picture(*opened));
          if (!copied) continue;
          if (*holds) (*holds)->push_back(std::chrono::duration<double, std::milli>(drawing->last_hold()).count());
          TRY(drawing->draw_copy(cx, surface));
        }
        return {};
      });
    } else {
      error = gpu.error().chain();
    }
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
  win32::HWND hwnd() { return win32::hwnd_from_native(app->window(window)->native_handle()); }
  void request(std::string_view property) {
    win32::SetPropW(hwnd(), win32::to_wide(property).c_str(), reinterpret_cast<win32::HANDLE>(1));
  }

  void start_loop() {
    if (loop_running) return;
    loop_running = true;
    shell::spawn_tick_loop(*app, window, entity->downgrade(), [listener = listener](shell::TickPhase phase) {
      const std::shared_ptr<LoopStats>& stats = *listener;
      if (!stats) return;
      const auto now = std::chrono::steady_clock::now();
      if (phase == shell::TickPhase::Before) {
        if (stats->last) stats->intervals.push_back(std::chrono::duration<double, std::milli>(now - *stats->last).count());
        stats->last = now;
        stats->pass_start = thread_cpu_us();
      } else {
        stats->passes.push_back(thread_cpu_us() - stats->pass_start);
      }
    });
  }

  // Runs the loop for `settle` unmeasured, then for `length`; the CPU figures as percent of a
  // core over the measured wall time.
  struct LoopRun {
    LoopStats stats;
    double wall_us = 0;
    double ui_thread_us = 0;
    double process_us = 0;
    uint64_t frames_drawn = 0;  // frames the window drew, not only built
    double pass_percent() const {
      double sum = 0;
      for (double p : stats.passes) sum += p;
      return wall_us > 0 ? 100 * sum / wall_us : 0;
    }
  };
  LoopRun run_loop(std::chrono::milliseconds settle, std::chrono::seconds length) {
    start_loop();
    *listener = nullptr;
    const auto settled = std::chrono::steady_clock::now() + settle;
    app->run_until([&] { return std::chrono::steady_clock::now() >= settled; }, settle + 1s);
    auto stats = std::make_shared<LoopStats>();
    *listener = stats;
    LoopRun run;
    const auto start = std::chrono::steady_clock::now();
    const double thread_start = thread_cpu_us();
    const double process_start = process_cpu_us();
    const uint64_t drawn_start = app->window(window)->presented_frames();
    // The application's own loop, as the program runs it.
    app->schedule(length, [](ui::App& a) { a.quit(); });
    app->run(nullptr);
    run.ui_thread_us = thread_cpu_us() - thread_start;
    run.process_us = process_cpu_us() - process_start;
    run.frames_drawn = app->window(window)->presented_frames() - drawn_start;
    run.wall_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    *listener = nullptr;
    run.stats = std::move(*stats);
    return run;
  }
};

std::unique_ptr<Session> g_session;

// Made on first use; `main` drops it before Qt's own globals go.
Session& session() {
  if (!g_session) g_session = std::make_unique<Session>();
  return *g_session;
}

// Publishes the test pattern into the shared frame texture at 60 frames a second.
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
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        // As the program's writer does, with the wait for the mutex timed: what the 5 ms
        // limit applies to.
        d3d11::IDXGIKeyedMutex* mutex = transport_->keyed_mutex();
        const auto asked = std::chrono::steady_clock::now();
        const d3d11::HRESULT acquired = mutex->AcquireSync(0, vcam::kPictureWaitMs);
        const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
        {
          base::MutexLock lock(mutex_);
          waits_.push_back(waited);
          if (acquired == d3d11::WAIT_TIMEOUT) ++dropped_;
        }
        if (acquired == d3d11::S_OK) {
          const bool drawn = decode::draw_test_pattern(transport_->gpu(), transport_->texture(), counter++).has_value();
          transport_->gpu().context->Flush();
          if (mutex->ReleaseSync(0) != d3d11::S_OK || !drawn) return;
        } else if (acquired != d3d11::WAIT_TIMEOUT) {
          return;
        }
        next += std::chrono::microseconds(16'667);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Publisher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool running() const { return transport_ != nullptr; }
  // The writer's waits for the mutex (ms) and the pictures it dropped, since the last call.
  std::pair<std::vector<double>, uint64_t> take_waits() {
    base::MutexLock lock(mutex_);
    std::pair<std::vector<double>, uint64_t> taken{std::move(waits_), dropped_};
    waits_.clear();
    dropped_ = 0;
    return taken;
  }

 private:
  std::unique_ptr<vcam::FrameTransport> transport_;
  std::atomic<bool> stop_{false};
  base::Mutex mutex_;
  std::vector<double> waits_ GUARDED_BY(mutex_);
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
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

void report_idle(benchmark::State& state, const Session::LoopRun& run) {
  state.counters["process_cpu_percent"] = run.wall_us > 0 ? 100 * run.process_us / run.wall_us : 0;
  state.counters["ui_thread_cpu_percent"] = run.wall_us > 0 ? 100 * run.ui_thread_us / run.wall_us : 0;
  state.counters["tick_pass_cpu_percent"] = run.pass_percent();
  state.counters["passes"] = static_cast<double>(run.stats.passes.size());
  state.counters["frames_drawn"] = static_cast<double>(run.frames_drawn);
}

// Resting: the pill, nothing moving.
void BM_TickLoopResting(benchmark::State& state) {
  Session& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  s.request(shell::kRestingProperty);
  for (auto _ : state) report_idle(state, s.run_loop(1s, run_length(10s)));
}
BENCHMARK(BM_TickLoopResting)->Iterations(1)->Unit(benchmark::kMillisecond);

// Expanded and pinned over the pairing card, no phone: a card that does not change.
void BM_TickLoopStaticCard(benchmark::State& state) {
  Session& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  s.tovra().pairing_card = true;
  s.request(shell::kRevealProperty);
  for (auto _ : state) report_idle(state, s.run_loop(2s, run_length(10s)));
  s.request(shell::kRestingProperty);
}
BENCHMARK(BM_TickLoopStaticCard)->Iterations(1)->Unit(benchmark::kMillisecond);

// The two above with the motion setting off: the mascot and the buddy hold still, so what is
// left is the loop without the frames their movement asks for.
void BM_TickLoopRestingStill(benchmark::State& state) {
  Session& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  s.tovra().settings_model.borrow()->preferences.motion = false;
  s.request(shell::kRestingProperty);
  for (auto _ : state) report_idle(state, s.run_loop(1s, run_length(10s)));
  s.tovra().settings_model.borrow()->preferences.motion = true;
}
BENCHMARK(BM_TickLoopRestingStill)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TickLoopStaticCardStill(benchmark::State& state) {
  Session& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  s.tovra().settings_model.borrow()->preferences.motion = false;
  s.tovra().pairing_card = true;
  s.request(shell::kRevealProperty);
  for (auto _ : state) report_idle(state, s.run_loop(2s, run_length(10s)));
  s.request(shell::kRestingProperty);
  s.tovra().settings_model.borrow()->preferences.motion = true;
}
BENCHMARK(BM_TickLoopStaticCardStill)->Iterations(1)->Unit(benchmark::kMillisecond);

// Minimised by the window manager.
void BM_TickLoopMinimised(benchmark::State& state) {
  Session& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  s.run_loop(500ms, 0s);
  win32::ShowWindow(s.hwnd(), win32::SW_MINIMIZE);
  for (auto _ : state) {
    Session::LoopRun run = s.run_loop(2s, run_length(10s));
    if (!win32::IsIconic(s.hwnd())) state.SkipWithError("the window is not minimised");
    report_idle(state, run);
  }
}
BENCHMARK(BM_TickLoopMinimised)->Iterations(1)->Unit(benchmark::kMillisecond);

// The real loop, expanded over a live preview; the interval from one pass's start to the next
// includes the frame the pass asks for.
void BM_TickLoopLive(benchmark::State& state) {
  Session& s = session();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  Publisher publisher;
  if (!publisher.running()) return state.SkipWithError("cannot publish the frame texture");
  capture::PipelineStatus live;
  live.live = true;
  live.source_label = "Bench phone";
  live.stream_format = capture::StreamFormat{1920, 1080, 60};
  s.tovra().capture->status->set(live);
  s.tovra().settings_model.borrow()->preferences.overlay = false;
  s.request(shell::kRevealProperty);

  for (auto _ : state) {
    auto holds = std::make_shared<std::vector<double>>();
    *s.holds = holds;
    publisher.take_waits();
    Session::LoopRun run = s.run_loop(2s, run_length(60s));
    *s.holds = nullptr;
    const auto [waits, dropped] = publisher.take_waits();
    const std::vector<double>& intervals = run.stats.intervals;
    state.counters["passes"] = static_cast<double>(run.stats.passes.size());
    state.counters["frames_drawn"] = static_cast<double>(run.frames_drawn);
    state.counters["interval_p50_ms"] = percentile(intervals, 0.5);
    state.counters["interval_p99_ms"] = percentile(intervals, 0.99);
    state.counters["interval_max_ms"] = percentile(intervals, 1.0);
    state.counters["pass_cpu_p99_us"] = percentile(run.stats.passes, 0.99);
    state.counters["ui_thread_cpu_percent"] = run.wall_us > 0 ? 100 * run.ui_thread_us / run.wall_us : 0;
    state.counters["tick_pass_cpu_percent"] = run.pass_percent();
    double sum = 0;
    for (double h : *holds) sum += h;
    state.counters["pictures"] = static_cast<double>(holds->size());
    state.counters["hold_mean_ms"] = holds->empty() ? 0 : sum / static_cast<double>(holds->size());
    state.counters["hold_max_ms"] = percentile(*holds, 1.0);
    state.counters["holds_over_2ms"] = count_over(*holds, 2);
    state.counters["writer_wait_p99_ms"] = percentile(waits, 0.99);
    state.counters["writer_wait_max_ms"] = percentile(waits, 1.0);
    state.counters["writer_dropped"] = static_cast<double>(dropped);
  }
}
BENCHMARK(BM_TickLoopLive)->Iterations(1)->Unit(benchmark::kMillisecond);

// The baseline of the live loop's holds: a plain memcpy of a 1920 x 1080 picture out of a
// shared mapping, 60 times a second for as long, the source rewritten after each copy as the
// publisher does. A hold cannot be shorter than what the machine lets such a copy take.
void BM_PlainCopyLoop(benchmark::State& state) {
  const size_t bytes = size_t{1920} * 1080 * 4;
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return state.SkipWithError("no shared mapping");
  auto* source = static_cast<uint8_t*>(mapped);
  std::vector<uint8_t> target(bytes, 0);
  std::memset(source, 1, bytes);
  for (auto _ : state) {
    std::vector<double> copies;
    const auto end = std::chrono::steady_clock::now() + run_length(60s);
    auto next = std::chrono::steady_clock::now();
    for (uint8_t value = 2; std::chrono::steady_clock::now() < end; ++value) {
      const auto start = std::chrono::steady_clock::now();
      std::memcpy(target.data(), source, bytes);
      copies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      benchmark::DoNotOptimize(target.data());
      std::memset(source, value, bytes);
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
    }
    state.counters["copies"] = static_cast<double>(copies.size());
    state.counters["copy_p50_ms"] = percentile(copies, 0.5);
    state.counters["copy_p99_ms"] = percentile(copies, 0.99);
    state.counters["copy_max_ms"] = percentile(copies, 1.0);
    state.counters["copies_over_2ms"] = count_over(copies, 2);
  }
  ::munmap(mapped, bytes);
}
BENCHMARK(BM_PlainCopyLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_session.reset();
  return 0;
}
