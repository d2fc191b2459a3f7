// One frame of the expanded island as on every 16 ms tick: the root state's render (frame
// values, mood, the element tree), layout, paint and the offscreen draw, at scale 1.5. The
// live preview reads a published 1920 x 1080 frame texture; the QR card paints the longest
// pairing address, where its drawings moved and, once more, whole. The empty frame of the
// same window, drawn each time, is what every frame pays whatever it shows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "app/src/view/icons.h"
#include "app/src/view/testing/root_state.h"
#include "platform/d3d11/test_support.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "ui-surface/surface_drawing.h"
#include "ui-surface/testing/surface_testing.h"
#include "ui/testing/bench_main.h"
#include "ui/testing/test_app.h"
#include "vcam/src/transport/frame_transport.h"

namespace {

constexpr float kScale = 1.5f;

enum class Body { Preview, QrCard };

// `in_full`: each frame is drawn whole, as while the island changes size, not only where the
// drawings moved.
void run_island(benchmark::State& state, Body body, bool in_full = false) {
  ui::App& app = ui::testing::app();
  app.set_asset_source(std::make_shared<view::AppAssets>());
  win32::testing::ScriptedWindowSystem windows;
  d3d11::testing::ScopedSharedNamespace space;
  ui::surface_testing::PublishedTexture texture(vcam::kFrameTextureName, 1920, 1080, [](uint32_t x, uint32_t y) {
    return ui::surface_testing::bgra_of(ui::surface_testing::picture_colour(x, y, 1920, 1080));
  });
  if (!texture.ok() || !ui::install_shared_texture_drawing(app)) {
    state.SkipWithError("no frame texture");
    return;
  }
  {
    const ui::Size size = body == Body::Preview ? ui::Size{424, 350} : ui::Size{452, 250};
    view::testing::RootState root(app, size);
    root.update([&](shell::Tovra& t) {
      t.settings_model.borrow()->preferences.overlay = false;
      if (body == Body::Preview) {
        t.pairing_card = false;
        t.status.source_label = "iPhone";
        t.status.live = true;
      }
    });
    ui::Window& w = root.open_window(kScale);
    if (!w.draw()) state.SkipWithError("first frame failed");
    const uint64_t presented = w.presented_frames();
    for (auto _ : state) {
      root.clock().advance(std::chrono::milliseconds(16));  // the drawings move, as on the tick
      if (in_full) {
        w.invalidate();
      } else {
        w.refresh();
      }
      if (!w.draw()) state.SkipWithError("frame failed");
    }
    // 1 when every frame changed what the window shows and was drawn.
    state.counters["drawn"] =
        benchmark::Counter(static_cast<double>(w.presented_frames() - presented), benchmark::Counter::kAvgIterations);
  }
  app.set_surface_drawer(nullptr);
  app.run_until_idle();
}

void BM_IslandLivePreview(benchmark::State& state) { run_island(state, Body::Preview); }
BENCHMARK(BM_IslandLivePreview)->Unit(benchmark::kMillisecond);

void BM_IslandQrCard(benchmark::State& state) { run_island(state, Body::QrCard); }
BENCHMARK(BM_IslandQrCard)->Unit(benchmark::kMillisecond);

void BM_IslandQrCardInFull(benchmark::State& state) { run_island(state, Body::QrCard, true); }
BENCHMARK(BM_IslandQrCardInFull)->Unit(benchmark::kMillisecond);

void BM_EmptyFrame(benchmark::State& state) {
  ui::testing::TestWindow tw = ui::testing::open_test_window(
      {424, 350}, kScale,
      [](ui::Window&, ui::Context<ui::testing::FunctionView>&) { return ui::into_element(ui::div().size_full()); });
  ui::Window& w = tw.window();
  if (!w.draw()) state.SkipWithError("first frame failed");
  for (auto _ : state) {
    w.invalidate();  // drawn although nothing changed
    if (!w.draw()) state.SkipWithError("frame failed");
  }
  tw.close();
  ui::testing::app().run_until_idle();
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return ui::testing::run_benchmarks(argc, argv); }
