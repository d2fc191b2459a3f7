// The media source's frame pump: how evenly samples are delivered at the negotiated rate
// (pacing error: how far each gap between two samples leaving the pump, by their sample
// times, is from one frame interval, p50 and p99 in milliseconds; the same for the gaps
// between their arrivals at the reader, which add how late the reader's thread wakes), and
// what one sample costs the pump (open the shared texture,
// copy it under its keyed mutex, scale it to the format, wrap it in a sample and queue it),
// against the floor of one plain 1080p texture copy. The shared texture holds the desktop
// program's test pattern, written from this process; targets: p99 pacing error under 2 ms,
// also with half of the cores kept busy, and copy and scale under 3 times the plain copy.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/d3d11/test_support.h"
#include "vcam/src/source/camera_source.h"
#include "vcam/src/source/frame_pump.h"
#include "vcam/src/source/test_support.h"
#include "vcam/src/transport/frame_transport.h"

namespace {

using com::ComPtr;
using Clock = std::chrono::steady_clock;

// The frame texture with the test pattern, published for the whole run.
class PublishedPicture {
 public:
  PublishedPicture() {
    auto gpu = decode::create_device();
    if (!gpu) return;
    auto transport = vcam::create_frame_transport(*gpu);
    if (!transport || !vcam::write_test_pattern(**transport, 7)) return;
    transport_ = std::move(*transport);
  }
  bool ok() const { return transport_ != nullptr; }

 private:
  d3d11::testing::ScopedSharedNamespace namespace_;
  std::unique_ptr<vcam::FrameTransport> transport_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[index];
}

// The offered mode of that width and rate (the height follows from the width).
size_t mode_index(uint32_t width, uint32_t fps) {
  for (size_t i = 0; i < std::size(vcam::kCameraModes); ++i) {
    if (vcam::kCameraModes[i].width == width && vcam::kCameraModes[i].fps == fps) return i;
  }
  return 0;
}

// Threads that keep half of the cores this process may use busy while they live.
class BusyCores {
 public:
  BusyCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
    for (int i = 0; i < std::max(1, cores / 2); ++i) {
      threads_.emplace_back([this] {
        uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spins);
      });
    }
  }
  ~BusyCores() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
  }
  size_t count() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Samples delivered to a reader that keeps two requests outstanding, as a capture pipeline
// does; 2 s of samples per iteration. With `load`, busy threads take half of the cores.
void BM_Pacing(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto fps = static_cast<uint32_t>(state.range(2));
  PublishedPicture picture;
  if (!picture.ok()) return state.SkipWithError("no frame texture");
  std::optional<BusyCores> load;
  if (state.range(3) != 0) load.emplace();
  const double interval_ms = 1000.0 / fps;
  std::vector<double> errors;
  std::vector<double> arrival_errors;

  for (auto _ : state) {
    ComPtr<mf::IMFMediaSourceEx> source;
    if (vcam::create_camera_source(source.GetAddressOf()) != com::S_OK) return state.SkipWithError("no source");
    ComPtr<mf::IMFPresentationDescriptor> pd;
    source->CreatePresentationDescriptor(pd.GetAddressOf());
    const vcam::CameraMode mode = vcam::kCameraModes[mode_index(width, fps)];
    vcam::testing::choose_format(pd.Get(), mode.width, mode.height, mode.fps);
    mf::PROPVARIANT position;
    mf::PropVariantInit(&position);
    if (source->Start(pd.Get(), nullptr, &position) != com::S_OK) return state.SkipWithError("start failed");
    ComPtr<mf::IMFMediaStream> stream;
    {
      // The MENewStream event holds the stream: it must go with the stream, or the library
      // stays in use and the unload check below waits out its time-out.
      auto event = vcam::testing::next_event(source.Get());
      if (!event) return state.SkipWithError("no MENewStream");
      mf::PROPVARIANT value;
      mf::PropVariantInit(&value);
      event->GetValue(&value);
      if (value.vt == mf::VT_UNKNOWN && value.punkVal != nullptr) value.punkVal->QueryInterface(stream.GetAddressOf());
      mf::PropVariantClear(&value);
    }
    if (!stream) return state.SkipWithError("MENewStream without a stream");

    const int samples = static_cast<int>(fps) * 2;
    stream->RequestSample(nullptr);
    stream->RequestSample(nullptr);
    std::vector<Clock::time_point> delivered;
    std::vector<mf::LONGLONG> sample_times;  // 100 ns units
    while (static_cast<int>(delivered.size()) < samples) {
      ComPtr<mf::IMFMediaEvent> next;
      if (stream->GetEvent(0, next.GetAddressOf()) != com::S_OK) return state.SkipWithError("stream ended");
      if (vcam::testing::event_type(next.Get()) == mf::MEError) return state.SkipWithError("MEError");
      if (vcam::testing::event_type(next.Get()) != mf::MEMediaSample) continue;
      delivered.push_back(Clock::now());
      mf::PROPVARIANT value;
      mf::PropVariantInit(&value);
      next->GetValue(&value);
      ComPtr<mf::IMFSample> sample;
      if (value.vt == mf::VT_UNKNOWN && value.punkVal != nullptr) value.punkVal->QueryInterface(sample.GetAddressOf());
      mf::PropVariantClear(&value);
      mf::LONGLONG time = 0;
      if (!sample || sample->GetSampleTime(&time) != com::S_OK) return state.SkipWithError("sample without a time");
      sample_times.push_back(time);
      stream->RequestSample(nullptr);
    }
    for (size_t i = 2; i < delivered.size(); ++i) {  // the first two leave at once by design
      const double gap = static_cast<double>(sample_times[i] - sample_times[i - 1]) / 10'000.0;
      errors.push_back(std::abs(gap - interval_ms));
      const double arrival = std::chrono::duration<double, std::milli>(delivered[i] - delivered[i - 1]).count();
      arrival_errors.push_back(std::abs(arrival - interval_ms));
    }
    source->Shutdown();
    stream.Reset();
    source.Reset();
    if (!vcam::testing::becomes_unloadable()) return state.SkipWithError("the library stayed in use");
  }
  state.counters["p50_ms"] = percentile(errors, 0.50);
  state.counters["p99_ms"] = percentile(errors, 0.99);
  state.counters["max_ms"] = percentile(errors, 1.0);
  state.counters["arrival_p99_ms"] = percentile(arrival_errors, 0.99);
  state.counters["arrival_max_ms"] = percentile(arrival_errors, 1.0);
  state.counters["busy_threads"] = load ? static_cast<double>(load->count()) : 0;
}
BENCHMARK(BM_Pacing)
    ->ArgNames({"w", "h", "fps", "load"})
    ->Args({1920, 1080, 60, 0})
    ->Args({1920, 1080, 60, 1})
    ->Args({1280, 720, 30, 0})
    ->Args({1280, 720, 30, 1})
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

// One sample's work on the pump thread, without pacing.
void BM_CopyAndScale(benchmark::State& state) {
  const vcam::StreamFormat format{static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
                                  static_cast<uint32_t>(state.range(2))};
  PublishedPicture picture;
  if (!picture.ok()) return state.SkipWithError("no frame texture");
  auto pipeline = vcam::PumpPipeline::create(nullptr, format);
  if (!pipeline) return state.SkipWithError("no pipeline");
  ComPtr<mf::IMFMediaEventQueue> events;
  mf::MFCreateEventQueue(events.GetAddressOf());
  for (auto _ : state) {
    if (com::failed((*pipeline)->produce(vcam::SampleRequest{}, events.Get()))) return state.SkipWithError("failed");
    state.PauseTiming();
    ComPtr<mf::IMFMediaEvent> event;
    events->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf());
    event.Reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyAndScale)
    ->ArgNames({"w", "h", "fps"})
    ->Args({1920, 1080, 60})
    ->Args({1280, 720, 30})
    ->Unit(benchmark::kMillisecond);

// The floor: one CopyResource of a 1080p BGRA texture and a flush.
void BM_CopyFloor(benchmark::State& state) {
  auto gpu = decode::create_device();
  if (!gpu) return state.SkipWithError("no device");
  auto from = decode::create_bgra_texture(gpu->device.Get(), 1920, 1080, decode::Sharing::Unshared);
  auto to = decode::create_bgra_texture(gpu->device.Get(), 1920, 1080, decode::Sharing::Unshared);
  if (!from || !to) return state.SkipWithError("no textures");
  for (auto _ : state) {
    gpu->context->CopyResource(to->Get(), from->Get());
    gpu->context->Flush();
  }
}
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
