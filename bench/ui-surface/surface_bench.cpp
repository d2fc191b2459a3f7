// One frame of the main window's preview at scale 1.5: a 424 x 238 contain surface with 18 px
// corners showing the 1920 x 1080 shared frame texture, drawn offscreen by the UI layer's
// renderer. "surface_step_ms" is the mean time of the surface drawing step alone: open by
// name, keyed mutex, view, sprite and release; "sprite_ms" the renderer's drawing of the
// picture within it. The writer waits at most 5 ms for the mutex.
#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/d3d11/test_support.h"
#include "ui-surface/shared_texture.h"
#include "ui-surface/surface_drawing.h"
#include "ui-surface/testing/surface_testing.h"
#include "ui/testing/test_app.h"

namespace {

using namespace ui;

// Times the renderer's drawing of the sprite, which happens while the mutex is held.
class TimedContext final : public SurfaceDrawContext {
 public:
  TimedContext(SurfaceDrawContext& inner, std::chrono::steady_clock::duration& spent) : inner_(inner), spent_(spent) {}
  void draw_polychrome_sprite(const PolychromeSpritePrimitive& sprite, const ImageView& image) override {
    const auto start = std::chrono::steady_clock::now();
    inner_.draw_polychrome_sprite(sprite, image);
    spent_ += std::chrono::steady_clock::now() - start;
  }
  float scale_factor() const override { return inner_.scale_factor(); }

 private:
  SurfaceDrawContext& inner_;
  std::chrono::steady_clock::duration& spent_;
};

void BM_PreviewFrame(benchmark::State& state) {
  d3d11::testing::ScopedSharedNamespace space;
  surface_testing::PublishedTexture texture(u"Global\\Tovra.Frame.v1", 1920, 1080, [](uint32_t x, uint32_t y) {
    return surface_testing::bgra_of(surface_testing::picture_colour(x, y, 1920, 1080));
  });
  auto gpu = create_surface_device();
  if (!texture.ok() || !gpu) {
    state.SkipWithError("no shared texture");
    return;
  }
  std::chrono::steady_clock::duration step{};
  std::chrono::steady_clock::duration sprite{};
  int64_t steps = 0;
  testing::app().set_surface_drawer([&, gpu = *gpu](SurfaceDrawContext& cx, std::span<const SharedTextureSurface> run) {
    const auto start = std::chrono::steady_clock::now();
    TimedContext timed(cx, sprite);
    auto drawn = draw_shared_texture_surfaces(timed, gpu, run);
    step += std::chrono::steady_clock::now() - start;
    ++steps;
    return drawn;
  });
  testing::TestWindow tw = testing::open_test_window({424, 350}, 1.5f, [](Window&, Context<testing::FunctionView>&) {
    return into_element(div().size_full().bg(rgb(0x15171A)).p(12).child(
        div().w_full().h(238).rounded(18).bg(rgb(0x0A0C0F)).overflow_hidden().child(
            shared_texture("Global\\Tovra.Frame.v1", 1920, 1080, 18, TextureFit::Contain).size_full())));
  });
  for (auto _ : state) {
    auto drawn = tw.window().draw();
    if (!drawn) {
      state.SkipWithError("frame failed");
      break;
    }
  }
  if (steps > 0) {
    state.counters["surface_step_ms"] =
        std::chrono::duration<double, std::milli>(step).count() / static_cast<double>(steps);
    state.counters["sprite_ms"] = std::chrono::duration<double, std::milli>(sprite).count() / static_cast<double>(steps);
  }
  tw.close();
  testing::app().set_surface_drawer(nullptr);
  testing::app().run_until_idle();
}
BENCHMARK(BM_PreviewFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
