// The media source's frame pump: how evenly samples are delivered at the negotiated rate
// (pacing error: how far each gap between two samples leaving the pump, by their sample
// times, is from one frame interval, p50 and p99 in milliseconds; the same for the gaps
// between their arrivals at the reader, which add how late the reader's thread wakes), and
// what one sample costs the pump (open the shared texture,
// copy it under its keyed mutex, scale it to the format, wrap it in a sample and queue it),
// against the floor of one plain 1080p texture copy. The shared texture holds the desktop
// program's test pattern, written from this process; targets: p99 pacing error under 2 ms,
// also with half of the cores kept busy, and copy and scale under 3 times the plain copy.
// Beside the pacing, the age of the picture a sample carries when it leaves the pump (p50
// and p99 in milliseconds): a writer marks the middle of the frame texture anew about every
// millisecond, and the age is from the moment the mark a sample shows was written to the
// sample's time.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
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
  vcam::FrameTransport& transport() { return *transport_; }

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

// Marks written into the middle of the frame texture about every millisecond, each a colour
// that numbers it, and the moment each became readable, as the desktop program's pictures
// change while the pump copies them.
class PictureMarks {
 public:
  // The numbers wrap at 4096 (about 4 s), far longer than any picture's age.
  static constexpr uint32_t kCount = 4096;
  static constexpr uint32_t kSide = 32;

  explicit PictureMarks(vcam::FrameTransport& transport) : transport_(transport) {
    for (auto& at : written_) at.store(-1);
    thread_ = std::thread([this] { run(); });
  }
  ~PictureMarks() {
    stop_.store(true);
    thread_.join();
  }

  // The colour of mark `number`: its low and high 6 bits in red and green, blue as a check.
  static uint32_t colour(uint32_t number) {
    return d3d11::testing::bgra((number & 63) << 2, ((number >> 6) & 63) << 2, 0x80);
  }
  // The mark a (scaled) pixel shows, if it shows one.
  static std::optional<uint32_t> number(uint32_t pixel) {
    const uint32_t blue = d3d11::testing::blue_of(pixel);
    if (blue < 0x7C || blue > 0x84) return std::nullopt;
    const uint32_t low = ((d3d11::testing::red_of(pixel) + 2) >> 2) & 63;
    const uint32_t high = ((d3d11::testing::green_of(pixel) + 2) >> 2) & 63;
    return low | high << 6;
  }
  // When mark `number` became readable, steady-clock nanoseconds; none when never written.
  std::optional<int64_t> written_at(uint32_t number) const {
    const int64_t at = written_[number % kCount].load();
    if (at < 0) return std::nullopt;
    return at;
  }

 private:
  void run() {
    const decode::GpuDevice& gpu = transport_.gpu();
    std::vector<uint32_t> block(kSide * kSide);
    const d3d11::D3D11_BOX box{vcam::kFrameWidth / 2 - kSide / 2, vcam::kFrameHeight / 2 - kSide / 2, 0,
                               vcam::kFrameWidth / 2 + kSide / 2, vcam::kFrameHeight / 2 + kSide / 2, 1};
    for (uint32_t n = 0; !stop_.load(); n = (n + 1) % kCount) {
      std::fill(block.begin(), block.end(), colour(n));
      if (transport_.keyed_mutex()->AcquireSync(0, vcam::kPictureWaitMs) == d3d11::S_OK) {
        gpu.context->UpdateSubresource(transport_.texture(), 0, &box, block.data(), kSide * 4, 0);
        gpu.context->Flush();
        transport_.keyed_mutex()->ReleaseSync(0);
        written_[n].store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  vcam::FrameTransport& transport_;
  std::atomic<int64_t> written_[kCount];
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The middle pixel of a sample's texture, read through a 1 x 1 staging texture of the
// sample's own device.
class MiddlePixel {
 public:
  std::optional<uint32_t> read(mf::IMFSample* sample) {
    ComPtr<mf::IMFMediaBuffer> buffer;
    ComPtr<mf::IMFDXGIBuffer> surface;
    ComPtr<d3d11::ID3D11Texture2D> texture;
    if (sample->GetBufferByIndex(0, buffer.GetAddressOf()) != com::S_OK || buffer.As(&surface) != com::S_OK ||
        surface->GetResource(mf::IID_ID3D11Texture2D, reinterpret_cast<void**>(texture.GetAddressOf())) !=
            com::S_OK ||
        !texture) {
      return std::nullopt;
    }
    ComPtr<d3d11::ID3D11Device> device;
    texture->GetDevice(device.GetAddressOf());
    if (!device) return std::nullopt;
    if (device.Get() != device_.Get()) {
      device_ = device;
      context_ = nullptr;
      device_->GetImmediateContext(context_.GetAddressOf());
      d3d11::D3D11_TEXTURE2D_DESC desc{};
      desc.Width = 1;
      desc.Height = 1;
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.Format = d3d11::DXGI_FORMAT_B8G8R8A8_UNORM;
      desc.SampleDesc.Count = 1;
      desc.Usage = d3d11::D3D11_USAGE_STAGING;
      desc.CPUAccessFlags = d3d11::D3D11_CPU_ACCESS_READ;
      staging_ = nullptr;
      if (device_->CreateTexture2D(&desc, nullptr, staging_.GetAddressOf()) != d3d11::S_OK) device_ = nullptr;
    }
    if (!device_ || !context_) return std::nullopt;
    d3d11::D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    const d3d11::D3D11_BOX box{desc.Width / 2, desc.Height / 2, 0, desc.Width / 2 + 1, desc.Height / 2 + 1, 1};
    context_->CopySubresourceRegion(staging_.Get(), 0, 0, 0, 0, texture.Get(), 0, &box);
    d3d11::D3D11_MAPPED_SUBRESOURCE mapped{};
    if (context_->Map(staging_.Get(), 0, d3d11::D3D11_MAP_READ, 0, &mapped) != d3d11::S_OK) return std::nullopt;
    uint32_t pixel = 0;
    std::memcpy(&pixel, mapped.pData, sizeof pixel);
    context_->Unmap(staging_.Get(), 0);
    return pixel;
  }

 private:
  ComPtr<d3d11::ID3D11Device> device_;
  ComPtr<d3d11::ID3D11DeviceContext> context_;
  ComPtr<d3d11::ID3D11Texture2D> staging_;
};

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
  PictureMarks marks(picture.transport());
  std::optional<BusyCores> load;
  if (state.range(3) != 0) load.emplace();
  const double interval_ms = 1000.0 / fps;
  std::vector<double> errors;
  std::vector<double> arrival_errors;
  std::vector<double> ages;
  MiddlePixel middle;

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
      if (delivered.size() > 2) {
        const std::optional<uint32_t> pixel = middle.read(sample.Get());
        const std::optional<uint32_t> mark = pixel ? PictureMarks::number(*pixel) : std::nullopt;
        const std::optional<int64_t> written = mark ? marks.written_at(*mark) : std::nullopt;
        if (!written) return state.SkipWithError("a sample without a picture mark");
        ages.push_back(static_cast<double>(time * 100 - *written) / 1e6);
      }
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
  state.counters["age_p50_ms"] = percentile(ages, 0.50);
  state.counters["age_p99_ms"] = percentile(ages, 0.99);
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
