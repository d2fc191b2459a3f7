// `Tovra::tick_overlay` as the 16 ms tick calls it, with the camera live and the overlay
// open, on the scripted window system (the logic and the window calls it makes; the X server's
// own work and the overlay's repaint are not in these figures). Counters: window calls per run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "app/src/main/test_root.h"
#include "base/env.h"
#include "base/testing/temp_folder.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "platform/win32/window.h"
#include "ui/testing/bench_main.h"
#include "ui/testing/test_app.h"
#include "ui/window.h"

namespace {

using namespace std::chrono_literals;

struct Fixture {
  Fixture()
      : local("tovra-overlay-bench"),
        local_var("LOCALAPPDATA", local.path().string()),
        test(ui::testing::app()),
        main(ui::testing::open_test_window({424, 350}, 1.0f, [](ui::Window&, ui::Context<ui::testing::FunctionView>&) {
          return ui::into_element(ui::div());
        })) {
    windows.add_window({.title = "Tovra", .rect = {748, 8, 1172, 358}},
                       win32::hwnd_from_native(main.window().native_handle()));
    test.root->status.live = true;
    test.root->status.source_label = "iPhone";
    root = test.into_entity(ui::testing::app());
    run(34ms);
    root->update(ui::testing::app(), [&](shell::Tovra& t, ui::Context<shell::Tovra>&) {
      overlay_view = t.overlay_window->view;
      windows.add_window({.title = "Tovra camera overlay"},
                         win32::hwnd_from_native(ui::testing::app().window(t.overlay_window->window)->native_handle()));
    });
    run(34ms);
  }
  ~Fixture() {
    root->update(ui::testing::app(), [](shell::Tovra& t, ui::Context<shell::Tovra>&) {
      if (t.overlay_window) ui::testing::app().close_window(t.overlay_window->window);
    });
    main.close();
    ui::testing::app().run_until_idle();
  }

  void run(base::Duration wait) {
    test.clock.advance(wait);
    root->update(ui::testing::app(),
                 [&](shell::Tovra& t, ui::Context<shell::Tovra>& cx) { t.tick_overlay(main.window(), cx); });
  }

  win32::testing::ScriptedWindowSystem windows;
  base::testing::TempFolder local;
  base::ScopedEnvVar local_var;
  shell::testing::TestRoot test;
  ui::testing::TestWindow main;
  std::optional<ui::Entity<shell::Tovra>> root;
  std::optional<ui::Entity<overlay::Overlay>> overlay_view;
};

// A call inside the 33 ms gate: what most of the 16 ms ticks cost.
void BM_GatedCall(benchmark::State& state) {
  Fixture f;
  f.run(34ms);
  for (auto _ : state) f.run(0ms);
}
BENCHMARK(BM_GatedCall);

void BM_IdleOverlayRun(benchmark::State& state) {
  Fixture f;
  f.windows.clear_calls();
  for (auto _ : state) f.run(34ms);
  state.counters["window_calls"] =
      benchmark::Counter(static_cast<double>(f.windows.calls.size()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdleOverlayRun);

// The button held and the cursor moving 5 px to and fro: every run moves the window.
void BM_DragOverlayRun(benchmark::State& state) {
  Fixture f;
  f.overlay_view->update(ui::testing::app(), [](overlay::Overlay& o, ui::Context<overlay::Overlay>&) {
    o.drag = overlay::OverlayDrag{.start_cursor = {500, 500}, .start_placement = o.placement};
  });
  f.windows.left_button = true;
  f.windows.clear_calls();
  int32_t step = 0;
  for (auto _ : state) {
    f.windows.cursor = win32::POINT{500 + 5 * (step++ % 2 + 1), 500};
    f.run(34ms);
  }
  state.counters["window_calls"] =
      benchmark::Counter(static_cast<double>(f.windows.calls.size()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DragOverlayRun);

}  // namespace

int main(int argc, char** argv) { return ui::testing::run_benchmarks(argc, argv); }
