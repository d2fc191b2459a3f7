// The main window's live preview at scale 1.5: a 424 x 238 contain surface with 18 px corners
// showing the 1920 x 1080 shared frame texture, drawn offscreen by the UI layer's renderer.
//
// BM_PreviewFrame: one whole frame of the window. "process_cpu_ms" is the CPU time of every
// thread of the process per frame (the "CPU" column too: process time, not the calling
// thread's), "surface_step_ms" the wall time of the surface drawing step within it.
// Target: process_cpu_ms under 3.
//
// BM_PictureCopy: the first part of that step alone. "held_ms" (and its longest,
// "held_max_ms") is the time from taking the texture's keyed mutex to letting go after the
// copy, the only time the preview holds it: what the writer (which waits at most 5 ms) can
// be held up by. "open_ms" and "close_ms" are the open by name before it and the release of
// the texture after it. /0 copies a picture the caches may hold, /1 one they do not.
// "memcpy_ms" and "memcpy_max_ms", the baseline, time a plain memcpy of the picture's bytes
// taken in turn with each copy (outside the benchmark's own timing): the longest hold cannot
// be shorter than what the machine lets the longest plain copy take.
// Target: held_ms under 1.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/d3d11/test_support.h"
#include "ui-surface/shared_texture.h"
#include "ui-surface/surface_drawing.h"
#include "ui-surface/testing/surface_testing.h"
#include "ui/testing/bench_main.h"
#include "ui/testing/test_app.h"

namespace {

using namespace ui;

constexpr char16_t kName16[] = u"Global\\Tovra.Frame.v1";
constexpr char kName[] = "Global\\Tovra.Frame.v1";

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The 1920 x 1080 frame texture, published in a namespace of this run's own, and the
// renderer's device.
struct FrameTexture {
  d3d11::testing::ScopedSharedNamespace space;
  surface_testing::PublishedTexture texture{kName16, 1920, 1080, [](uint32_t x, uint32_t y) {
    return surface_testing::bgra_of(surface_testing::picture_colour(x, y, 1920, 1080));
  }};
  base::Result<SurfaceDevice> gpu = create_surface_device();

  // False, with the benchmark skipped, when either could not be made.
  bool ready(benchmark::State& state) const {
    if (texture.ok() && gpu) return true;
    state.SkipWithError("no shared texture");
    return false;
  }
};

void BM_PreviewFrame(benchmark::State& state) {
  FrameTexture frame;
  if (!frame.ready(state)) return;
  auto drawing = std::make_shared<SurfaceDrawing>(*frame.gpu);
  std::chrono::steady_clock::duration step{};
  int64_t steps = 0;
  testing::app().set_surface_drawer([&](SurfaceDrawContext& cx, std::span<const SharedTextureSurface> run) {
    const auto start = std::chrono::steady_clock::now();
    auto drawn = drawing->draw(cx, run);
    step += std::chrono::steady_clock::now() - start;
    ++steps;
    return drawn;
  });
  testing::TestWindow tw = testing::open_test_window({424, 350}, 1.5f, [](Window&, Context<testing::FunctionView>&) {
    return into_element(div().size_full().bg(rgb(0x15171A)).p(12).child(
        div().w_full().h(238).rounded(18).bg(rgb(0x0A0C0F)).overflow_hidden().child(
            shared_texture(kName, 1920, 1080, 18, TextureFit::Contain).size_full())));
  });
  // One frame outside the timing, so that buffers made once are not counted.
  if (!tw.window().draw()) state.SkipWithError("first frame failed");
  step = {};
  steps = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    auto drawn = tw.window().draw();
    if (!drawn) {
      state.SkipWithError("frame failed");
      break;
    }
  }
  const double cpu = process_cpu_ms() - cpu_start;
  if (steps > 0 && state.iterations() > 0) {
    state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.counters["surface_step_ms"] =
        std::chrono::duration<double, std::milli>(step).count() / static_cast<double>(steps);
  }
  tw.close();
  testing::app().set_surface_drawer(nullptr);
  testing::app().run_until_idle();
}
BENCHMARK(BM_PreviewFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_PictureCopy(benchmark::State& state) {
  FrameTexture frame;
  if (!frame.ready(state)) return;
  SurfaceDrawing drawing(*frame.gpu);
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // With argument 1 every copy starts from memory, not from the caches, as after a writer
  // that wrote the picture from another core: other memory is read through first.
  const bool cold = state.range(0) == 1;
  std::vector<uint64_t> other(cold ? 64u << 17 : 0, 1);  // 64 MiB
  uint64_t sink = 0;
  double held = 0;
  double longest = 0;
  double opening = 0;
  double closing = 0;
  std::vector<uint8_t> plain_from(size_t{1920} * 1080 * 4, 7);
  std::vector<uint8_t> plain_to(plain_from.size(), 0);
  double plain = 0;
  double plain_longest = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      for (size_t i = 0; i < other.size(); i += 8) sink += other[i]++;
      state.ResumeTiming();
    }
    const auto start = Clock::now();
    auto opened = drawing.open_texture(kName);
    if (!opened || !*opened) {
      state.SkipWithError("no texture opened");
      break;
    }
    const auto open_end = Clock::now();
    auto copied = drawing.copy_picture(**opened);
    const auto copy_end = Clock::now();
    if (!copied || !*copied) {
      state.SkipWithError("copy failed");
      break;
    }
    opened->reset();
    opening += ms(open_end - start);
    held += ms(copy_end - open_end);
    longest = std::max(longest, ms(copy_end - open_end));
    closing += ms(Clock::now() - copy_end);

    // The baseline, taken in turn with the copy: one plain memcpy of the picture's bytes.
    state.PauseTiming();
    if (cold) {
      for (size_t i = 0; i < other.size(); i += 8) sink += other[i]++;
    }
    const auto plain_start = Clock::now();
    std::memcpy(plain_to.data(), plain_from.data(), plain_to.size());
    const double plain_ms = ms(Clock::now() - plain_start);
    sink += plain_to[plain_to.size() / 2];
    plain += plain_ms;
    plain_longest = std::max(plain_longest, plain_ms);
    state.ResumeTiming();
  }
  if (state.iterations() > 0) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["held_ms"] = held / n;
    state.counters["held_max_ms"] = longest;
    state.counters["memcpy_ms"] = plain / n;
    state.counters["memcpy_max_ms"] = plain_longest;
    state.counters["open_ms"] = opening / n;
    state.counters["close_ms"] = closing / n;
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_PictureCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return ui::testing::run_benchmarks(argc, argv); }
