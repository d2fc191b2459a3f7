// The settings panel and the overlay window as they are drawn on the UI thread at scale 1.5:
// one frame of the panel at the expanded island's largest size (760 x 520) on each page, built,
// laid out, painted and drawn offscreen, against an empty frame of the same window; and one
// frame of the overlay view at the largest 16:9 overlay of a 1280 x 720 work area (614 x 346)
// with the 1920 x 1080 frame texture published. Target: each under 4 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "app/src/overlay/overlay_view.h"
#include "app/src/settings/settings.h"
#include "app/src/view/icons.h"
#include "platform/d3d11/test_support.h"
#include "ui-surface/surface_drawing.h"
#include "ui-surface/testing/surface_testing.h"
#include "ui/testing/bench_main.h"
#include "ui/testing/test_app.h"

namespace {

using namespace ui;

constexpr float kScale = 1.5f;
constexpr Size kPanel{760, 520};

// Each frame is drawn in full: an unchanged scene would otherwise not be drawn again.
void run_frames(benchmark::State& state, Window& w) {
  if (!w.draw()) state.SkipWithError("first frame failed");
  for (auto _ : state) {
    w.invalidate();
    if (!w.draw()) state.SkipWithError("frame failed");
  }
}

void BM_SettingsPanelFrame(benchmark::State& state) {
  App& app = testing::app();
  app.set_asset_source(std::make_shared<view::AppAssets>());
  settings::SettingsModel m;
  m.cached_phone = true;
  m.cached_running = true;
  settings::SharedSettingsModel model = settings::make_settings_model(std::move(m));
  Entity<settings::Settings> entity = app.new_entity<settings::Settings>([&](Context<settings::Settings>& cx) {
    settings::Settings s = settings::make_settings("Pictures / Tovra", "Videos / Tovra", cx.focus_handle(), model);
    s.page = static_cast<uint8_t>(state.range(0));
    return s;
  });
  testing::TestWindow tw = testing::open_test_window(
      kPanel, kScale, [entity](Window&, Context<testing::FunctionView>&) { return into_element(entity); });
  run_frames(state, tw.window());
  tw.close();
  app.run_until_idle();
}
BENCHMARK(BM_SettingsPanelFrame)->DenseRange(0, 4)->ArgName("page")->Unit(benchmark::kMillisecond);

void BM_EmptyPanelFrame(benchmark::State& state) {
  testing::TestWindow tw = testing::open_test_window(
      kPanel, kScale, [](Window&, Context<testing::FunctionView>&) { return into_element(div().size_full()); });
  run_frames(state, tw.window());
  tw.close();
  testing::app().run_until_idle();
}
BENCHMARK(BM_EmptyPanelFrame)->Unit(benchmark::kMillisecond);

void BM_OverlayFrame(benchmark::State& state) {
  App& app = testing::app();
  d3d11::testing::ScopedSharedNamespace space;
  surface_testing::PublishedTexture texture{
      u"Global\\Tovra.Frame.v1", 1920, 1080, [](uint32_t x, uint32_t y) {
        return surface_testing::bgra_of(surface_testing::picture_colour(x, y, 1920, 1080));
      }};
  if (!texture.ok()) state.SkipWithError("no texture");
  if (!install_shared_texture_drawing(app)) state.SkipWithError("no surface drawing");
  Entity<overlay::Overlay> entity = app.new_entity<overlay::Overlay>([](Context<overlay::Overlay>&) {
    overlay::Overlay o;
    o.placement_cell = settings::make_placement_cell();
    o.placement.ratio = 2;
    o.placement.size = 0.48f;
    return o;
  });
  // The window's logical size is the overlay's physical size over the scale.
  testing::TestWindow tw =
      testing::open_test_window({614 / kScale, 346 / kScale}, kScale,
                                [entity](Window&, Context<testing::FunctionView>&) { return into_element(entity); });
  run_frames(state, tw.window());
  tw.close();
  app.run_until_idle();
}
BENCHMARK(BM_OverlayFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return ui::testing::run_benchmarks(argc, argv); }
