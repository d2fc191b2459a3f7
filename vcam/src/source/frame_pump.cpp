#include "vcam/src/source/frame_pump.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "base/reaper.h"
#include "base/thread.h"
#include "decode/src/mf/media_foundation_guard.h"
#include "vcam/src/transport/frame_transport.h"

namespace vcam {
namespace {

using d3d11::ID3D11Texture2D;
using mf::DWORD;

// The frame texture contract: the pump copies the whole 1920 x 1080 picture.
inline constexpr uint32_t kMaxWidth = kFrameWidth;
inline constexpr uint32_t kMaxHeight = kFrameHeight;
// Samples asked of a camera service's allocator: one drawn into while the reader holds one or
// two.
inline constexpr DWORD kAllocatedSamples = 3;

// One turn of a spin wait.
inline void spin_pause() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

HRESULT hresult_of(const base::Error& error) { return error.platform_code().value_or(com::E_FAIL); }

// `MEError` for one request; a failure to queue it is ignored.
void report_error(mf::IMFMediaEventQueue* events, HRESULT hr) noexcept {
  [[maybe_unused]] const HRESULT ignored = com_entry([&] {
    mf::PROPVARIANT empty;
    mf::PropVariantInit(&empty);
    return events->QueueEventParamVar(mf::MEError, mf::GUID_NULL, hr, &empty);
  });
}

// Whether a request is still to be served: the source streams, and has not been stopped
// since the request was made.
bool is_current(const StreamShared& shared, const SampleRequest& request) {
  return shared.streaming.load() && request.stops == shared.stops.load();
}

// The device pair of the camera service's device manager, if it gave one, else a new
// device.
base::Result<decode::GpuDevice> pump_device(mf::IMFDXGIDeviceManager* manager) {
  if (manager == nullptr) return decode::create_device();
  mf::HANDLE handle = nullptr;
  HRESULT hr = manager->OpenDeviceHandle(&handle);
  if (mf::failed(hr)) return base::fail(decode::d3d_error(hr));
  decode::GpuDevice gpu;
  hr = manager->GetVideoService(handle, mf::IID_ID3D11Device, reinterpret_cast<void**>(gpu.device.GetAddressOf()));
  // The handle is closed also when the device could not be had.
  const HRESULT closed = manager->CloseDeviceHandle(handle);
  if (mf::failed(hr)) return base::fail(decode::d3d_error(hr));
  if (!gpu.device) return base::fail(decode::d3d_error(com::E_POINTER));
  gpu.device->GetImmediateContext(gpu.context.GetAddressOf());
  if (!gpu.context) return base::fail(decode::d3d_error(com::E_POINTER));
  if (mf::failed(closed)) return base::fail(decode::d3d_error(closed));
  return gpu;
}

// ---------------------------------------------------------------------------------------
// Pump threads, joined before the library may go

class PumpThreads {
 public:
  // Threads still running when the library is torn down (the process is exiting, or a host
  // unloaded it against `DllCanUnloadNow`) are let go: the library's static objects end
  // under the system's loader lock, which a thread needs in order to end, so a join there
  // would never return.
  ~PumpThreads() { reaper_.let_go(); }

  // Throws only before the thread starts (failed allocations); nothing is counted then.
  HRESULT start(base::Receiver<SampleRequest> requests, std::shared_ptr<StreamShared> shared) {
    auto body = [requests = std::make_shared<base::Receiver<SampleRequest>>(std::move(requests)),
                 shared = std::move(shared)]() mutable {
      try {
        run_camera_stream(std::move(*requests), std::move(shared));
      } catch (...) {
        // Only the pump's start-up gets here (its requests have their own barrier); the
        // pump ends and `RequestSample` answers MF_E_NOTACCEPTING.
      }
    };
    // Counted before the thread exists, so that no moment shows the library unused.
    object_count.fetch_add(1, std::memory_order_relaxed);
    struct Uncount {
      bool armed = true;
      ~Uncount() {
        if (armed) object_count.fetch_sub(1, std::memory_order_relaxed);
      }
    } uncount;
    if (!reaper_.spawn("tovra-camera-stream", std::move(body))) return com::E_FAIL;
    uncount.armed = false;
    return com::S_OK;
  }

  void join_finished() { object_count.fetch_sub(reaper_.join_finished(), std::memory_order_relaxed); }

  size_t size() const { return reaper_.size(); }

 private:
  base::Reaper reaper_;
};

PumpThreads& pump_threads() {
  static PumpThreads threads;
  return threads;
}

}  // namespace

void Pacer::copied(base::TimePoint asked, base::TimePoint got) {
  if (got - asked < kWriterDrawing || interval_ <= base::Duration::zero()) return;
  const base::TimePoint before = std::exchange(released_, got);
  // How far apart the two are on the writer's beat, either way round.
  const base::Duration apart = (got - before) % interval_;
  const bool agrees = on_beat_ > 0 && got - before <= kPhaseMemory && std::min(apart, interval_ - apart) <= kSamePhase;
  on_beat_ = agrees ? on_beat_ + 1 : 1;
  if (on_beat_ < kOnBeat) return;
  copy_at_ = got + interval_ / 2;
  move_copy_ = true;
  on_beat_ = 0;
}

base::Duration frame_interval(uint32_t fps) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(1'000'000'000 / fps));
}

// ---------------------------------------------------------------------------------------
// PumpPipeline

base::Result<std::unique_ptr<PumpPipeline>> PumpPipeline::create(mf::IMFDXGIDeviceManager* manager,
                                                                  StreamFormat format,
                                                                  mf::IMFVideoSampleAllocatorEx* allocator) {
  std::unique_ptr<PumpPipeline> pipeline(new PumpPipeline());
  pipeline->format_ = format;
  pipeline->gpu_ = TRY(pump_device(manager));
  // A device without a video processor can still give the clear colour and the last picture:
  // only a sample that finds the frame texture fails, with the reason the processor was not made.
  auto processor = decode::VideoProcessor::create(pipeline->gpu_, kMaxWidth, kMaxHeight, format.width, format.height,
                                                  format.fps);
  if (processor) {
    pipeline->processor_ = std::move(*processor);
  } else {
    const HRESULT why = hresult_of(processor.error());
    pipeline->processor_error_ = com::failed(why) ? why : com::E_FAIL;
  }
  pipeline->take_allocator(allocator);
  pipeline->warm_up();
  return pipeline;
}

void PumpPipeline::take_allocator(mf::IMFVideoSampleAllocatorEx* allocator) {
  if (allocator == nullptr) return;
  // What the allocator cannot do (another size, another device) the pump does itself.
  ComPtr<mf::IMFMediaType> type;
  if (mf::failed(mf::MFCreateMediaType(type.GetAddressOf())) || !type) return;
  if (mf::failed(type->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video)) ||
      mf::failed(type->SetGUID(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_RGB32)) ||
      mf::failed(mf::MFSetAttributeSize(type.Get(), mf::MF_MT_FRAME_SIZE, format_.width, format_.height))) {
    return;
  }
  if (mf::failed(allocator->InitializeSampleAllocatorEx(kAllocatedSamples, kAllocatedSamples, nullptr, type.Get()))) {
    return;
  }
  allocator_ = ComPtr<mf::IMFVideoSampleAllocatorEx>(allocator);
  ComPtr<mf::IMFSample> sample;
  ComPtr<ID3D11Texture2D> texture;
  if (mf::failed(allocated(&sample, &texture))) allocator_ = nullptr;
}

HRESULT PumpPipeline::allocated(ComPtr<mf::IMFSample>* sample, ComPtr<ID3D11Texture2D>* texture) {
  *sample = nullptr;
  *texture = nullptr;
  ComPtr<mf::IMFSample> made;
  HRESULT hr = allocator_->AllocateSample(made.GetAddressOf());
  if (hr == mf::MF_E_SAMPLEALLOCATOR_EMPTY) return com::S_OK;
  if (mf::failed(hr)) return hr;
  if (!made) return com::E_POINTER;
  ComPtr<mf::IMFMediaBuffer> buffer;
  if (mf::failed(hr = made->GetBufferByIndex(0, buffer.GetAddressOf()))) return hr;
  if (!buffer) return com::E_POINTER;
  ComPtr<mf::IMFDXGIBuffer> surface;
  if (mf::failed(hr = buffer.As(&surface))) return hr;
  if (!surface) return com::E_POINTER;
  ComPtr<ID3D11Texture2D> drawn;
  hr = surface->GetResource(mf::IID_ID3D11Texture2D, reinterpret_cast<void**>(drawn.GetAddressOf()));
  if (mf::failed(hr)) return hr;
  if (!drawn) return com::E_POINTER;
  ComPtr<d3d11::ID3D11Device> device;
  drawn->GetDevice(device.GetAddressOf());
  if (device.Get() != gpu_.device.Get()) {
    // Textures of another device: the pump cannot draw into them, so it makes its own.
    allocator_->UninitializeSampleAllocator();
    allocator_ = nullptr;
    return com::S_OK;
  }
  *sample = std::move(made);
  *texture = std::move(drawn);
  return com::S_OK;
}

void PumpPipeline::warm_up() {
  // The frame texture, opened (not copied) and let go, so that the system has mapped it
  // before the first sample needs it.
  ComPtr<d3d11::ID3D11Device1> device1;
  if (d3d11::failed(gpu_.device->QueryInterface(device1.GetAddressOf())) || !device1) return;
  ComPtr<ID3D11Texture2D> shared;
  [[maybe_unused]] const HRESULT opened =
      device1->OpenSharedResourceByName(kFrameTextureName, d3d11::DXGI_SHARED_RESOURCE_READ, com::iid_of<d3d11::ID3D11Texture2D>(),
                                           reinterpret_cast<void**>(shared.GetAddressOf()));
}

HRESULT PumpPipeline::produce(const SampleRequest& request, mf::IMFMediaEventQueue* events) {
  ComPtr<mf::IMFSample> sample;
  const HRESULT hr = make_sample(request, &sample);
  if (com::failed(hr)) return hr;
  return queue_sample(sample.Get(), events);
}

HRESULT PumpPipeline::queue_sample(mf::IMFSample* sample, mf::IMFMediaEventQueue* events) {
  // Stamped as it leaves: it is made ahead of that moment, by a lead that varies.
  if (const HRESULT hr = sample->SetSampleTime(mf::MFGetSystemTime()); mf::failed(hr)) return hr;
  return events->QueueEventParamUnk(mf::MEMediaSample, mf::GUID_NULL, com::S_OK, sample);
}

HRESULT PumpPipeline::make_sample(const SampleRequest& request, ComPtr<mf::IMFSample>* made) {
  const uint32_t width = format_.width;
  const uint32_t height = format_.height;

  ComPtr<d3d11::ID3D11Device1> device1;
  HRESULT hr = gpu_.device->QueryInterface(device1.GetAddressOf());
  if (d3d11::failed(hr)) return hr;
  if (!device1) return com::E_POINTER;

  // Into a sample of the camera service's allocator, else into a texture of the pump's own.
  ComPtr<mf::IMFSample> sample;
  ComPtr<ID3D11Texture2D> output;
  if (allocator_) {
    hr = allocated(&sample, &output);
    if (mf::failed(hr)) return hr;
  }
  if (!output) {
    auto texture = decode::create_bgra_texture(gpu_.device.Get(), width, height, decode::Sharing::Unshared);
    if (!texture) return hresult_of(texture.error());
    output = std::move(*texture);
  }

  // The picture is scaled straight from the shared texture into the sample, under the keyed
  // mutex. A missing texture (the desktop program is not running) or a busy one gives the
  // last picture again; neither is an error.
  bool drawn = false;
  last_copy_.reset();
  ComPtr<ID3D11Texture2D> shared;
  hr = device1->OpenSharedResourceByName(kFrameTextureName, d3d11::DXGI_SHARED_RESOURCE_READ, com::iid_of<d3d11::ID3D11Texture2D>(),
                                           reinterpret_cast<void**>(shared.GetAddressOf()));
  if (d3d11::succeeded(hr) && shared) {
    if (!processor_) return processor_error_;
    ComPtr<d3d11::IDXGIKeyedMutex> mutex;
    hr = shared->QueryInterface(mutex.GetAddressOf());
    if (d3d11::failed(hr)) return hr;
    if (!mutex) return com::E_POINTER;
    const base::TimePoint asked = base::steady_clock().now();
    const HRESULT acquired = mutex->AcquireSync(0, kPictureWaitMs);
    last_copy_ = Copy{asked, base::steady_clock().now()};
    if (acquired == com::S_OK) {
      // The mutex is held for the blit and its flush alone.
      auto blitted = processor_->blit(shared.Get(), 0, output.Get(), decode::Mirror::Off);
      hr = mutex->ReleaseSync(0);
      if (!blitted) return hresult_of(blitted.error());
      if (d3d11::failed(hr)) return hr;
      drawn = true;
    }
  }
  shared.Reset();
  if (!drawn && last_) {
    gpu_.context->CopyResource(output.Get(), last_.Get());
    gpu_.context->Flush();
  } else if (!drawn) {
    // No picture yet since the set-up: the clear colour.
    ComPtr<d3d11::ID3D11RenderTargetView> view;
    hr = gpu_.device->CreateRenderTargetView(output.Get(), nullptr, view.GetAddressOf());
    if (d3d11::failed(hr)) return hr;
    if (!view) return com::E_POINTER;
    gpu_.context->ClearRenderTargetView(view.Get(), kClearColor);
    gpu_.context->Flush();
  }
  // Held until the next sample: its memory keeps the picture.
  last_ = output;

  ComPtr<mf::IMFMediaBuffer> buffer;
  if (sample) {
    hr = sample->GetBufferByIndex(0, buffer.GetAddressOf());
  } else {
    hr = mf::MFCreateDXGISurfaceBuffer(mf::IID_ID3D11Texture2D, output.Get(), 0, mf::FALSE, buffer.GetAddressOf());
  }
  if (mf::failed(hr)) return hr;
  if (!buffer) return com::E_POINTER;
  hr = buffer->SetCurrentLength(width * height * 4);
  if (mf::failed(hr)) return hr;

  if (!sample) {
    hr = mf::MFCreateSample(sample.GetAddressOf());
    if (mf::failed(hr)) return hr;
    if (!sample) return com::E_POINTER;
    if (mf::failed(hr = sample->AddBuffer(buffer.Get()))) return hr;
  } else if (!request.token) {
    // An allocator may hand out a sample it has handed out before: no other request's token.
    if (mf::failed(hr = sample->DeleteItem(mf::MFSampleExtension_Token))) return hr;
  }
  if (mf::failed(hr = sample->SetSampleDuration(sample_duration(format_.fps)))) return hr;
  if (mf::failed(hr = sample->SetUINT32(mf::MFSampleExtension_CleanPoint, 1))) return hr;

  if (request.token) {
    ComPtr<com::IUnknown> token;
    hr = request.token->Resolve(com::IID_IUnknown, reinterpret_cast<void**>(token.GetAddressOf()));
    if (com::failed(hr)) return hr;
    if (!token) return com::E_POINTER;
    if (mf::failed(hr = sample->SetUnknown(mf::MFSampleExtension_Token, token.Get()))) return hr;
  }
  *made = std::move(sample);
  return com::S_OK;
}

// ---------------------------------------------------------------------------------------
// The pump thread

void run_camera_stream(base::Receiver<SampleRequest> requests, std::shared_ptr<StreamShared> shared) {
  base::make_current_thread_punctual();
  auto guard = decode::MediaFoundationGuard::start();
  if (!guard) return;  // dropping `requests` makes `RequestSample` answer MF_E_NOTACCEPTING

  const base::Clock& clock = base::steady_clock();
  StreamFormat current{0, 0, 0};
  uint64_t set_up_at_start = 0;  // the `starts` count of the last set-up
  std::unique_ptr<PumpPipeline> pipeline;
  Pacer pacer(clock.now());
  // Sleeps `wait` (nothing when it is not positive) and tells the pacer how late it woke.
  auto sleep = [&](base::Duration wait) {
    if (wait <= base::Duration::zero()) return;
    const base::TimePoint end = clock.now() + wait;
    std::this_thread::sleep_until(end);
    pacer.woke(clock.now() - end);
  };

  // One request, start to end. What it throws is its own failure alone (below).
  auto serve = [&](const SampleRequest& request) {
    const StreamFormat format = shared->format.get();
    const uint64_t starts = shared->starts.load();
    // A failed set-up is tried again once a Start has come since, also for the same format
    // (the camera service may have given a device manager meanwhile).
    if (format != current || (!pipeline && starts != set_up_at_start)) {
      pipeline.reset();
      current = format;
      set_up_at_start = starts;
      const ComPtr<mf::IMFDXGIDeviceManager> manager = shared->device_manager.get();
      const ComPtr<mf::IMFVideoSampleAllocatorEx> allocator = shared->allocator.get();
      auto made = PumpPipeline::create(manager.Get(), format, allocator.Get());
      if (made) {
        pipeline = std::move(*made);
      } else {
        report_error(shared->stream_events.Get(), hresult_of(made.error()));
      }
      pacer.restart(clock.now(), format.fps);
    }
    if (!pipeline) {
      // A failed set-up was reported once; its format gets no samples until the next Start.
      pacer.advance(clock.now());
      return;
    }

    const std::optional<base::Duration> waited_before = base::current_thread_wait();
    sleep(pacer.wait_to_produce(clock.now()));
    if (!is_current(*shared, request)) return;

    const base::TimePoint started = clock.now();
    ComPtr<mf::IMFSample> sample;
    HRESULT hr = pipeline->make_sample(request, &sample);
    pacer.produced(clock.now() - started);
    if (const std::optional<PumpPipeline::Copy> copy = pipeline->last_copy()) pacer.copied(copy->asked, copy->got);
    if (com::succeeded(hr)) {
      sleep(pacer.wait(clock.now()) - pacer.spin());
      while (clock.now() < pacer.next()) spin_pause();
      if (!is_current(*shared, request)) return;
      hr = PumpPipeline::queue_sample(sample.Get(), shared->stream_events.Get());
      const std::optional<base::Duration> waited_after = base::current_thread_wait();
      if (waited_before && waited_after) pacer.waited(*waited_after - *waited_before);
    }
    if (com::failed(hr)) report_error(shared->stream_events.Get(), hr);
    pacer.advance(clock.now());
  };

  while (!shared->shut_down.load()) {
    auto request = requests.recv_until(clock.now() + kRequestWait);
    if (!request) {
      if (request.error() == base::RecvError::Closed) break;
      continue;
    }
    if (!is_current(*shared, *request)) continue;
    // No exception may end the pump: the request gets MEError, as any failure does.
    try {
      serve(*request);
    } catch (const std::bad_alloc&) {
      report_error(shared->stream_events.Get(), com::E_OUTOFMEMORY);
      pacer.advance(clock.now());
    } catch (...) {
      report_error(shared->stream_events.Get(), com::E_FAIL);
      pacer.advance(clock.now());
    }
  }
  // The pipeline goes before the guard: Media Foundation and COM shut down last.
  pipeline.reset();
}

HRESULT start_camera_stream(base::Receiver<SampleRequest> requests, std::shared_ptr<StreamShared> shared) {
  return pump_threads().start(std::move(requests), std::move(shared));
}

void join_finished_pumps() { pump_threads().join_finished(); }

size_t unjoined_pumps() { return pump_threads().size(); }

}  // namespace vcam
