// The video processor's NV12 to BGRA conversion with stretch and mirror against libswscale
// doing the same conversion (bilinear; libswscale cannot mirror, so it does a little less),
// and `write_frame` of a 1080p picture into the shared frame texture against the floor of
// one plain copy of a 1080p BGRA frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "decode/src/gpu/gpu.h"
#include "platform/d3d11/test_support.h"
#include "vcam/src/transport/frame_transport.h"

namespace {

using namespace d3d11;

constexpr uint32_t kOutWidth = 1920;
constexpr uint32_t kOutHeight = 1080;

// A picture with detail everywhere, so no kernel meets flat input only.
d3d11::testing::Yuv noise(uint32_t x, uint32_t y) {
  const uint32_t h = (x * 2654435761u) ^ (y * 40503u);
  return {static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 24)};
}

void BM_ProcessorNv12ToBgra(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  const auto mirror = state.range(2) ? decode::Mirror::On : decode::Mirror::Off;
  auto gpu = decode::create_device();
  if (!gpu) return state.SkipWithError("no device");
  auto input = d3d11::testing::make_nv12(gpu->device.Get(), width, height, 1,
                                         [](uint32_t, uint32_t x, uint32_t y) { return noise(x, y); });
  auto output = decode::create_bgra_texture(gpu->device.Get(), kOutWidth, kOutHeight, decode::Sharing::Unshared);
  auto vp = decode::VideoProcessor::create(*gpu, width, height, kOutWidth, kOutHeight, 30);
  if (!output || !vp) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    if (!(*vp)->blit(input.Get(), 0, output->Get(), mirror)) return state.SkipWithError("blit failed");
  }
  state.counters["Mpixel/s"] =
      benchmark::Counter(static_cast<double>(kOutWidth) * kOutHeight, benchmark::Counter::kIsIterationInvariantRate,
                         benchmark::Counter::kIs1000);
}
BENCHMARK(BM_ProcessorNv12ToBgra)
    ->ArgNames({"w", "h", "mirror"})
    ->Args({1280, 720, 1})
    ->Args({1280, 720, 0})
    ->Args({1920, 1080, 1})
    ->Args({3840, 2160, 1})
    ->Unit(benchmark::kMillisecond);

void BM_SwscaleNv12ToBgra(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
  std::vector<uint8_t> chroma(static_cast<size_t>(width) * height / 2);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto p = noise(x, y);
      luma[static_cast<size_t>(y) * width + x] = p.y;
      if (x % 2 == 0 && y % 2 == 0) {
        chroma[static_cast<size_t>(y / 2) * width + x] = p.u;
        chroma[static_cast<size_t>(y / 2) * width + x + 1] = p.v;
      }
    }
  }
  std::vector<uint8_t> out(static_cast<size_t>(kOutWidth) * kOutHeight * 4);
  SwsContext* context = sws_getContext(width, height, AV_PIX_FMT_NV12, kOutWidth, kOutHeight, AV_PIX_FMT_BGRA,
                                       SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!context) return state.SkipWithError("no scaler");
  // BT.709, full range in and out, as the processor converts.
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(context, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
  const uint8_t* src[4] = {luma.data(), chroma.data(), nullptr, nullptr};
  const int src_stride[4] = {width, width, 0, 0};
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(kOutWidth * 4), 0, 0, 0};
  for (auto _ : state) {
    sws_scale(context, src, src_stride, 0, height, dst, dst_stride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(context);
  state.counters["Mpixel/s"] =
      benchmark::Counter(static_cast<double>(kOutWidth) * kOutHeight, benchmark::Counter::kIsIterationInvariantRate,
                         benchmark::Counter::kIs1000);
}
BENCHMARK(BM_SwscaleNv12ToBgra)
    ->ArgNames({"w", "h"})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);

// One 1080p decoded picture converted into the shared texture under its keyed mutex, the
// path every picture of a 1080p stream takes.
void BM_WriteFrame1080p(benchmark::State& state) {
  d3d11::testing::ScopedSharedNamespace space;
  auto gpu = decode::create_device();
  if (!gpu) return state.SkipWithError("no device");
  auto transport = vcam::create_frame_transport(*gpu);
  auto vp = decode::VideoProcessor::create(*gpu, 1920, 1080, kOutWidth, kOutHeight, 30);
  if (!transport || !vp) return state.SkipWithError("set-up failed");
  decode::DecodedFrame frame;
  frame.texture = d3d11::testing::make_nv12(gpu->device.Get(), 1920, 1080, 1,
                                            [](uint32_t, uint32_t x, uint32_t y) { return noise(x, y); });
  const auto mirror = state.range(0) ? decode::Mirror::On : decode::Mirror::Off;
  for (auto _ : state) {
    if (!vcam::write_frame(**transport, **vp, frame, mirror)) return state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kOutWidth * kOutHeight * 4);
}
BENCHMARK(BM_WriteFrame1080p)->ArgName("mirror")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The floor of any picture written into the frame texture: one copy of its 8 MB.
void BM_Memcpy1080pFrame(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(kOutWidth) * kOutHeight * 4;
  std::vector<uint8_t> from(bytes, 1);
  std::vector<uint8_t> to(bytes, 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Memcpy1080pFrame)->Unit(benchmark::kMillisecond);

// The readers' copy (frame pump, photo grab): CopyResource of the 1080p frame texture.
void BM_CopyResource1080p(benchmark::State& state) {
  auto gpu = decode::create_device();
  if (!gpu) return state.SkipWithError("no device");
  auto a = decode::create_bgra_texture(gpu->device.Get(), kOutWidth, kOutHeight, decode::Sharing::Unshared);
  auto b = decode::create_bgra_texture(gpu->device.Get(), kOutWidth, kOutHeight, decode::Sharing::Unshared);
  if (!a || !b) return state.SkipWithError("set-up failed");
  for (auto _ : state) gpu->context->CopyResource(b->Get(), a->Get());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kOutWidth * kOutHeight * 4);
}
BENCHMARK(BM_CopyResource1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
