/*
 * Builds a live media source with one stream, which the camera service drives.
 * create_camera_source makes one RGB32 media type per kCameraModes entry, a stream descriptor,
 * event queues and a StreamShared record. It starts the frame pump on the receiving end of an
 * unbounded channel and then wires a CameraStream and a CameraSource to the same record.
 * CameraStream turns RequestSample into SampleRequest messages on the channel. CameraSource's
 * Start checks the chosen type against the offered modes, records the format and queues the start
 * events, while Stop and Shutdown flip the shut_down, streaming and stops fields that the stream
 * and the pump read. The source keeps itself in the record's source slot until Shutdown, and that
 * slot is what GetMediaSource hands out.
 */
#include "vcam/src/source/camera_source.h"

#include <optional>

#include "base/channel.h"
#include "base/mutex.h"
#include "vcam/src/source/frame_pump.h"

namespace vcam {
namespace {

using com::IID;
using mf::DWORD;
using mf::IMFAttributes;
using mf::PROPVARIANT;

// Reported by GetCharacteristics: a live source that uses no network.
inline constexpr DWORD kSourceCharacteristics = mf::MFMEDIASOURCE_IS_LIVE | mf::MFMEDIASOURCE_DOES_NOT_USE_NETWORK;

// Queues an event without a value, or with `object` as its value.
HRESULT queue(mf::IMFMediaEventQueue* events, mf::MediaEventType type, com::IUnknown* object = nullptr) {
  if (object != nullptr) return events->QueueEventParamUnk(type, mf::GUID_NULL, com::S_OK, object);
  // PropVariantInit leaves the value empty, so the event carries no data. Every event queued here
  // has GUID_NULL as its extended type and S_OK as its status.
  PROPVARIANT empty;
  mf::PropVariantInit(&empty);
  return events->QueueEventParamVar(type, mf::GUID_NULL, com::S_OK, &empty);
}

// The index of the offered type of that size and rate.
std::optional<size_t> mode_index(uint32_t width, uint32_t height, uint32_t fps) {
  // A linear scan that returns the first entry matching all three values. The index is also the
  // media type's index in the stream descriptor, because create_camera_source builds the types in
  // kCameraModes order.
  for (size_t i = 0; i < std::size(kCameraModes); ++i) {
    if (kCameraModes[i].width == width && kCameraModes[i].height == height && kCameraModes[i].fps == fps) return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// CameraStream

class CameraStream final : public ComObject<mf::IMFMediaStream2> {
 public:
  CameraStream(std::shared_ptr<StreamShared> shared, base::Sender<SampleRequest> requests)
      : shared_(std::move(shared)), requests_(std::move(requests)) {}

  // IMFMediaEventGenerator
  HRESULT COM_CALL GetEvent(DWORD flags, mf::IMFMediaEvent** event) override {
    // The stream's event methods all work on the stream_events queue in the record. Stop and Start
    // queue MEStreamStopped and MEStreamStarted there.
    return com_entry([&] { return shared_->stream_events->GetEvent(flags, event); });
  }
  HRESULT COM_CALL BeginGetEvent(mf::IMFAsyncCallback* callback, com::IUnknown* state) override {
    return com_entry([&] { return shared_->stream_events->BeginGetEvent(callback, state); });
  }
  HRESULT COM_CALL EndGetEvent(mf::IMFAsyncResult* result, mf::IMFMediaEvent** event) override {
    return com_entry([&] { return shared_->stream_events->EndGetEvent(result, event); });
  }
  HRESULT COM_CALL QueueEvent(mf::MediaEventType type, const com::GUID& extended_type, HRESULT status,
                              const PROPVARIANT* value) override {
    return com_entry([&] { return shared_->stream_events->QueueEventParamVar(type, extended_type, status, value); });
  }

  // IMFMediaStream
  HRESULT COM_CALL GetMediaSource(mf::IMFMediaSource** source) override {
    if (source == nullptr) return com::E_POINTER;
    *source = nullptr;
    return com_entry([&] {
      // Reads the slot under its lock. Shutdown empties it, so a shut-down source answers
      // MF_E_SHUTDOWN; otherwise the caller gets a new reference.
      return shared_->source.with([&](const ComPtr<mf::IMFMediaSourceEx>& held) -> HRESULT {
        if (!held) return mf::MF_E_SHUTDOWN;
        *source = ComPtr<mf::IMFMediaSource>(held.Get()).Detach();
        return com::S_OK;
      });
    });
  }
  HRESULT COM_CALL GetStreamDescriptor(mf::IMFStreamDescriptor** descriptor) override {
    if (descriptor == nullptr) return com::E_POINTER;
    *descriptor = nullptr;
    // Hands out the same stream descriptor the source uses, with a reference added, so a type set
    // through it changes the source's own descriptor.
    if (shared_->shut_down.load()) return mf::MF_E_SHUTDOWN;
    *descriptor = ComPtr<mf::IMFStreamDescriptor>(shared_->stream_descriptor).Detach();
    return com::S_OK;
  }
  HRESULT COM_CALL RequestSample(com::IUnknown* token) override {
    return com_entry([&] { return request_sample(token); });
  }

  // IMFMediaStream2
  HRESULT COM_CALL SetStreamState(mf::MF_STREAM_STATE state) override {
    if (shared_->shut_down.load()) return mf::MF_E_SHUTDOWN;
    // Any state other than RUNNING, for example STOPPED, turns streaming off.
    shared_->streaming.store(state == mf::MF_STREAM_STATE_RUNNING);
    return com::S_OK;
  }
  HRESULT COM_CALL GetStreamState(mf::MF_STREAM_STATE* state) override {
    if (state == nullptr) return com::E_POINTER;
    *state = shared_->streaming.load() ? mf::MF_STREAM_STATE_RUNNING : mf::MF_STREAM_STATE_STOPPED;
    return com::S_OK;
  }

 private:
  // In order: refuse after shutdown, note the stop count, refuse unless streaming, wrap the token,
  // then send the request on the channel.
  HRESULT request_sample(com::IUnknown* token) {
    if (shared_->shut_down.load()) return mf::MF_E_SHUTDOWN;
    // Read before `streaming`: a request that races a Stop carries the count from before it
    // and is dropped.
    SampleRequest request;
    request.stops = shared_->stops.load();
    if (!shared_->streaming.load()) return mf::MF_E_MEDIA_SOURCE_WRONGSTATE;
    if (token != nullptr) {
      // An agile reference lets the token be resolved from another thread's apartment. A null
      // token sends a request without one.
      const HRESULT hr =
          com::RoGetAgileReference(com::AGILEREFERENCE_DEFAULT, com::IID_IUnknown, token, request.token.GetAddressOf());
      if (com::failed(hr)) return hr;
    }
    base::MutexLock lock(requests_mutex_);
    // An empty sender slot counts as shut down.
    if (!requests_) return mf::MF_E_SHUTDOWN;
    // Unbounded: never waits. A refused request releases its agile reference.
    if (!requests_->try_send(std::move(request))) return mf::MF_E_NOTACCEPTING;
    return com::S_OK;
  }

  // Shared with the source and the pump; holds the flags, counters and slots they all read.
  const std::shared_ptr<StreamShared> shared_;
  base::Mutex requests_mutex_;
  std::optional<base::Sender<SampleRequest>> requests_ GUARDED_BY(requests_mutex_);
};

// ---------------------------------------------------------------------------------------
// CameraSource

class CameraSource final
    : public ComObject<mf::IMFMediaSourceEx, mf::IMFSampleAllocatorControl, mf::IMFGetService, mf::IKsControl> {
 public:
  // Takes over the queues, descriptor, attribute stores and stream that create_camera_source
  // built; the record is shared with the stream and the pump.
  CameraSource(ComPtr<mf::IMFMediaEventQueue> source_events,
               ComPtr<mf::IMFPresentationDescriptor> presentation_descriptor, ComPtr<IMFAttributes> source_attributes,
               ComPtr<IMFAttributes> stream_attributes, ComPtr<mf::IMFMediaStream2> stream,
               std::shared_ptr<StreamShared> shared)
      : source_events_(std::move(source_events)),
        presentation_descriptor_(std::move(presentation_descriptor)),
        source_attributes_(std::move(source_attributes)),
        stream_attributes_(std::move(stream_attributes)),
        stream_(std::move(stream)),
        shared_(std::move(shared)) {}

  // IMFMediaEventGenerator
  HRESULT COM_CALL GetEvent(DWORD flags, mf::IMFMediaEvent** event) override {
    return com_entry([&] { return source_events_->GetEvent(flags, event); });
  }
  HRESULT COM_CALL BeginGetEvent(mf::IMFAsyncCallback* callback, com::IUnknown* state) override {
    return com_entry([&] { return source_events_->BeginGetEvent(callback, state); });
  }
  HRESULT COM_CALL EndGetEvent(mf::IMFAsyncResult* result, mf::IMFMediaEvent** event) override {
    return com_entry([&] { return source_events_->EndGetEvent(result, event); });
  }
  HRESULT COM_CALL QueueEvent(mf::MediaEventType type, const com::GUID& extended_type, HRESULT status,
                              const PROPVARIANT* value) override {
    return com_entry([&] { return source_events_->QueueEventParamVar(type, extended_type, status, value); });
  }

  // IMFMediaSource
  HRESULT COM_CALL GetCharacteristics(DWORD* characteristics) override {
    if (characteristics == nullptr) return com::E_POINTER;
    if (shut_down()) return mf::MF_E_SHUTDOWN;
    *characteristics = kSourceCharacteristics;
    return com::S_OK;
  }
  HRESULT COM_CALL CreatePresentationDescriptor(mf::IMFPresentationDescriptor** descriptor) override {
    if (descriptor == nullptr) return com::E_POINTER;
    *descriptor = nullptr;
    if (shut_down()) return mf::MF_E_SHUTDOWN;
    // Cloning gives the caller its own descriptor, but it shares the source's stream descriptor,
    // so a type the caller chooses on it changes the source's descriptor too.
    return com_entry([&] { return presentation_descriptor_->Clone(descriptor); });
  }
  HRESULT COM_CALL Start(mf::IMFPresentationDescriptor* descriptor, const com::GUID* time_format,
                         const PROPVARIANT* start_position) override;
  HRESULT COM_CALL Stop() override {
    if (shut_down()) return mf::MF_E_SHUTDOWN;
    // Stop answers even when not started: it clears streaming, bumps stops, and then queues the
    // stream event before the source event.
    shared_->streaming.store(false);
    // After `streaming`: a request that still sees it set carries the old count.
    shared_->stops.fetch_add(1);
    return com_entry([&] {
      const HRESULT hr = queue(shared_->stream_events.Get(), mf::MEStreamStopped);
      if (com::failed(hr)) return hr;
      return queue(source_events_.Get(), mf::MESourceStopped);
    });
  }
  // Only Start and Stop change state; every Pause is refused.
  HRESULT COM_CALL Pause() override { return mf::MF_E_INVALID_STATE_TRANSITION; }
  HRESULT COM_CALL Shutdown() override {
    // The exchange lets only the first call do the work; any later call returns S_OK without
    // touching the queues.
    if (shared_->shut_down.exchange(true)) return com::S_OK;
    shared_->streaming.store(false);
    return com_entry([&] {
      // Breaks the cycle source → shared record → source; released outside the lock.
      ComPtr<mf::IMFMediaSourceEx> self = shared_->source.exchange(nullptr);
      self.Reset();
      // The stream queue is shut down before the source queue.
      const HRESULT hr = shared_->stream_events->Shutdown();
      if (com::failed(hr)) return hr;
      return source_events_->Shutdown();
    });
  }

  // IMFMediaSourceEx
  HRESULT COM_CALL GetSourceAttributes(IMFAttributes** attributes) override {
    if (attributes == nullptr) return com::E_POINTER;
    *attributes = nullptr;
    if (shut_down()) return mf::MF_E_SHUTDOWN;
    *attributes = ComPtr<IMFAttributes>(source_attributes_).Detach();
    return com::S_OK;
  }
  HRESULT COM_CALL GetStreamAttributes(DWORD stream, IMFAttributes** attributes) override {
    if (attributes == nullptr) return com::E_POINTER;
    *attributes = nullptr;
    if (shut_down()) return mf::MF_E_SHUTDOWN;
    // Only stream 0 exists.
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    *attributes = ComPtr<IMFAttributes>(stream_attributes_).Detach();
    return com::S_OK;
  }
  HRESULT COM_CALL SetD3DManager(com::IUnknown* manager) override {
    if (shut_down()) return mf::MF_E_SHUTDOWN;
    return com_entry([&] {
      ComPtr<mf::IMFDXGIDeviceManager> queried;
      // A null manager clears the slot. An object without IMFDXGIDeviceManager fails with
      // QueryInterface's own code.
      if (manager != nullptr) {
        const HRESULT hr = manager->QueryInterface(queried.GetAddressOf());
        if (com::failed(hr)) return hr;
        if (!queried) return com::E_POINTER;
      }
      // The old manager is released under the lock, as the pump reads the slot only there.
      shared_->device_manager.set(std::move(queried));
      return com::S_OK;
    });
  }

  // IMFSampleAllocatorControl
  // The camera service's allocator: the pump draws into its samples (whose memory may be what
  // the service sends on) from its next format set-up on; without one it makes its own.
  HRESULT COM_CALL SetDefaultAllocator(DWORD stream, com::IUnknown* allocator) override {
    if (shut_down()) return mf::MF_E_SHUTDOWN;
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    return com_entry([&] {
      ComPtr<mf::IMFVideoSampleAllocatorEx> queried;
      if (allocator != nullptr) {
        const HRESULT hr = allocator->QueryInterface(queried.GetAddressOf());
        if (com::failed(hr)) return hr;
        if (!queried) return com::E_POINTER;
      }
      // A null allocator clears the slot, and the pump then makes its own samples.
      shared_->allocator.set(std::move(queried));
      return com::S_OK;
    });
  }
  HRESULT COM_CALL GetAllocatorUsage(DWORD stream, DWORD* input_stream, mf::MFSampleAllocatorUsage* usage) override {
    if (shut_down()) return mf::MF_E_SHUTDOWN;
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    if (input_stream == nullptr || usage == nullptr) return com::E_POINTER;
    *input_stream = 0;
    *usage = mf::MFSampleAllocatorUsage_UsesProvidedAllocator;
    return com::S_OK;
  }

  // IMFGetService
  HRESULT COM_CALL GetService(const com::GUID&, const IID&, mf::LPVOID* out) override {
    if (out != nullptr) *out = nullptr;
    // No service is offered; out is cleared when given.
    return mf::MF_E_UNSUPPORTED_SERVICE;
  }

  // IKsControl
  HRESULT COM_CALL KsProperty(mf::PKSPROPERTY, mf::ULONG, mf::LPVOID, mf::ULONG, mf::ULONG* returned) override {
    if (returned != nullptr) *returned = 0;
    // Every property set is reported as not found, and returned is zeroed when given.
    return mf::HRESULT_ERROR_SET_NOT_FOUND;
  }
  HRESULT COM_CALL KsMethod(mf::PKSMETHOD, mf::ULONG, mf::LPVOID, mf::ULONG, mf::ULONG* returned) override {
    if (returned != nullptr) *returned = 0;
    return com::E_NOTIMPL;
  }
  HRESULT COM_CALL KsEvent(mf::PKSEVENT, mf::ULONG, mf::LPVOID, mf::ULONG, mf::ULONG* returned) override {
    if (returned != nullptr) *returned = 0;
    return com::E_NOTIMPL;
  }

 private:
  bool shut_down() const { return shared_->shut_down.load(); }
  HRESULT start(mf::IMFPresentationDescriptor* descriptor, const com::GUID* time_format,
                const PROPVARIANT* start_position);
  HRESULT restore_current_type();

  const ComPtr<mf::IMFMediaEventQueue> source_events_;
  const ComPtr<mf::IMFPresentationDescriptor> presentation_descriptor_;
  const ComPtr<IMFAttributes> source_attributes_;
  const ComPtr<IMFAttributes> stream_attributes_;
  const ComPtr<mf::IMFMediaStream2> stream_;
  const std::shared_ptr<StreamShared> shared_;
};

HRESULT CameraSource::Start(mf::IMFPresentationDescriptor* descriptor, const com::GUID* time_format,
                            const PROPVARIANT* start_position) {
  // A failed Start also tries to put back the current type; a failure there is dropped, and
  // Start's own code is returned.
  const HRESULT hr = com_entry([&] { return start(descriptor, time_format, start_position); });
  if (com::failed(hr)) {
    // The caller chose its type on a copy of the presentation descriptor, which shares the
    // source's own stream descriptor: a refused Start puts back the type in force.
    [[maybe_unused]] const HRESULT ignored = com_entry([&] { return restore_current_type(); });
  }
  return hr;
}

// Looks up the recorded format among the offered modes and makes that offered type current on the
// shared descriptor. A recorded format that matches no mode gives E_UNEXPECTED.
HRESULT CameraSource::restore_current_type() {
  const StreamFormat format = shared_->format.get();
  const std::optional<size_t> mode = mode_index(format.width, format.height, format.fps);
  if (!mode) return com::E_UNEXPECTED;
  ComPtr<mf::IMFMediaTypeHandler> handler;
  HRESULT hr = shared_->stream_descriptor->GetMediaTypeHandler(handler.GetAddressOf());
  if (com::failed(hr)) return hr;
  if (!handler) return com::E_POINTER;
  ComPtr<mf::IMFMediaType> type;
  if (com::failed(hr = handler->GetMediaTypeByIndex(static_cast<DWORD>(*mode), type.GetAddressOf()))) return hr;
  if (!type) return com::E_POINTER;
  return handler->SetCurrentMediaType(type.Get());
}

HRESULT CameraSource::start(mf::IMFPresentationDescriptor* descriptor, const com::GUID* time_format,
                            const PROPVARIANT* start_position) {
  if (shut_down()) return mf::MF_E_SHUTDOWN;
  // Only the default time format is accepted, given as null or GUID_NULL.
  if (time_format != nullptr && !(*time_format == mf::GUID_NULL)) return mf::MF_E_UNSUPPORTED_TIME_FORMAT;
  if (descriptor == nullptr || start_position == nullptr) return com::E_POINTER;
  // The source cannot seek: it always starts at the present.
  if (start_position->vt != mf::VT_EMPTY && start_position->hVal.QuadPart != 0) return mf::MF_E_INVALIDREQUEST;

  mf::BOOL selected = mf::FALSE;
  ComPtr<mf::IMFStreamDescriptor> stream_descriptor;
  // Only stream 0, and it must be selected.
  HRESULT hr = descriptor->GetStreamDescriptorByIndex(0, &selected, stream_descriptor.GetAddressOf());
  if (com::failed(hr)) return hr;
  if (!stream_descriptor) return com::E_POINTER;
  if (!selected) return mf::MF_E_INVALIDREQUEST;
  ComPtr<mf::IMFMediaTypeHandler> handler;
  if (com::failed(hr = stream_descriptor->GetMediaTypeHandler(handler.GetAddressOf()))) return hr;
  if (!handler) return com::E_POINTER;
  ComPtr<mf::IMFMediaType> type;
  if (com::failed(hr = handler->GetCurrentMediaType(type.GetAddressOf()))) return hr;
  if (!type) return com::E_POINTER;
  uint32_t width = 0, height = 0, numerator = 0, denominator = 0;
  if (com::failed(hr = mf::MFGetAttributeSize(type.Get(), mf::MF_MT_FRAME_SIZE, &width, &height))) return hr;
  if (com::failed(hr = mf::MFGetAttributeRatio(type.Get(), mf::MF_MT_FRAME_RATE, &numerator, &denominator))) {
    return hr;
  }
  // Only the rate's numerator is matched as fps. For example, 1280×720 at 60/1 looks up (1280,
  // 720, 60), and 30/1001 looks up 30.
  const std::optional<size_t> mode = mode_index(width, height, numerator);
  if (!mode) return mf::MF_E_INVALIDMEDIATYPE;

  // Only an offered type is accepted, judged as `IsMediaTypeSupported` judges it, except
  // that the rate's denominator is not looked at (30/1001 is paced at 30). The offered type
  // becomes current: it describes the samples the pump makes.
  ComPtr<mf::IMFMediaTypeHandler> own_handler;
  if (com::failed(hr = shared_->stream_descriptor->GetMediaTypeHandler(own_handler.GetAddressOf()))) return hr;
  if (!own_handler) return com::E_POINTER;
  ComPtr<mf::IMFMediaType> judged;
  if (com::failed(hr = mf::MFCreateMediaType(judged.GetAddressOf()))) return hr;
  if (!judged) return com::E_POINTER;
  // The copy's rate is forced to numerator/1, matching the offered types built by make_media_type.
  // A 30/1001 type is therefore judged as 30/1.
  if (com::failed(hr = type->CopyAllItems(judged.Get())) ||
      com::failed(hr = mf::MFSetAttributeRatio(judged.Get(), mf::MF_MT_FRAME_RATE, numerator, 1))) {
    return hr;
  }
  if (com::failed(hr = own_handler->IsMediaTypeSupported(judged.Get(), nullptr))) return hr;
  // Any success code other than S_OK is also refused.
  if (hr != com::S_OK) return mf::MF_E_INVALIDMEDIATYPE;
  ComPtr<mf::IMFMediaType> offered;
  if (com::failed(hr = own_handler->GetMediaTypeByIndex(static_cast<DWORD>(*mode), offered.GetAddressOf()))) {
    return hr;
  }
  if (!offered) return com::E_POINTER;
  // The offered type becomes current, not the caller's type, so its denominator is always 1.
  if (com::failed(hr = own_handler->SetCurrentMediaType(offered.Get()))) return hr;

  // Recorded only after the type is set, so a Start that fails earlier leaves format and starts
  // unchanged.
  shared_->format.set(StreamFormat{width, height, numerator});
  shared_->starts.fetch_add(1);
  // The exchange tells a Start from stopped, which queues MENewStream, from a Start while already
  // running, which queues MEUpdatedStream. After a Stop it is MENewStream again.
  const bool was_streaming = shared_->streaming.exchange(true);

  // The event order is the stream event carrying the stream on the source queue, then
  // MEStreamStarted, then MESourceStarted; the first failure ends Start.
  if (com::failed(hr = queue(source_events_.Get(), was_streaming ? mf::MEUpdatedStream : mf::MENewStream,
                             stream_.Get()))) {
    return hr;
  }
  if (com::failed(hr = queue(shared_->stream_events.Get(), mf::MEStreamStarted))) return hr;
  return queue(source_events_.Get(), mf::MESourceStarted);
}

// Builds a progressive RGB32 type with 4 bytes per pixel. For 640×480, the sample size is
// 640·480·4 = 1228800 and the stride is 2560.
HRESULT make_media_type(const CameraMode& mode, ComPtr<mf::IMFMediaType>* out) {
  ComPtr<mf::IMFMediaType> type;
  HRESULT hr = mf::MFCreateMediaType(type.GetAddressOf());
  if (com::failed(hr)) return hr;
  if (!type) return com::E_POINTER;
  // The array's initialisers run in order. Every setter is called first, and then the first
  // failure is returned.
  const HRESULT steps[] = {
      type->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video),
      type->SetGUID(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_RGB32),
      mf::MFSetAttributeSize(type.Get(), mf::MF_MT_FRAME_SIZE, mode.width, mode.height),
      mf::MFSetAttributeRatio(type.Get(), mf::MF_MT_FRAME_RATE, mode.fps, 1),
      mf::MFSetAttributeRatio(type.Get(), mf::MF_MT_PIXEL_ASPECT_RATIO, 1, 1),
      type->SetUINT32(mf::MF_MT_INTERLACE_MODE, mf::MFVideoInterlace_Progressive),
      type->SetUINT32(mf::MF_MT_ALL_SAMPLES_INDEPENDENT, 1),
      type->SetUINT32(mf::MF_MT_FIXED_SIZE_SAMPLES, 1),
      type->SetUINT32(mf::MF_MT_SAMPLE_SIZE, mode.width * mode.height * 4),
      // Positive: rows top-down.
      type->SetUINT32(mf::MF_MT_DEFAULT_STRIDE, mode.width * 4),
  };
  for (HRESULT step : steps) {
    if (com::failed(step)) return step;
  }
  *out = std::move(type);
  return com::S_OK;
}

HRESULT make_attributes(ComPtr<IMFAttributes>* out) {
  // The 8 is only the store's initial size.
  HRESULT hr = mf::MFCreateAttributes(out->GetAddressOf(), 8);
  if (com::failed(hr)) return hr;
  return *out ? com::S_OK : com::E_POINTER;
}

}  // namespace

// Builds the whole source; on any failure the caller's pointer stays null.
HRESULT create_camera_source(mf::IMFMediaSourceEx** source) {
  if (source == nullptr) return com::E_POINTER;
  *source = nullptr;

  // The ComPtrs keep the types alive while type_list lends raw pointers to
  // MFCreateStreamDescriptor.
  ComPtr<mf::IMFMediaType> types[std::size(kCameraModes)];
  for (size_t i = 0; i < std::size(kCameraModes); ++i) {
    if (HRESULT hr = make_media_type(kCameraModes[i], &types[i]); com::failed(hr)) return hr;
  }
  mf::IMFMediaType* type_list[std::size(kCameraModes)];
  for (size_t i = 0; i < std::size(kCameraModes); ++i) type_list[i] = types[i].Get();

  ComPtr<mf::IMFStreamDescriptor> stream_descriptor;
  HRESULT hr = mf::MFCreateStreamDescriptor(0, static_cast<DWORD>(std::size(type_list)), type_list,
                                            stream_descriptor.GetAddressOf());
  if (com::failed(hr)) return hr;
  if (!stream_descriptor) return com::E_POINTER;
  ComPtr<mf::IMFMediaTypeHandler> handler;
  if (com::failed(hr = stream_descriptor->GetMediaTypeHandler(handler.GetAddressOf()))) return hr;
  if (!handler) return com::E_POINTER;
  // The first mode is current until a Start picks another.
  if (com::failed(hr = handler->SetCurrentMediaType(types[0].Get()))) return hr;

  ComPtr<mf::IMFMediaEventQueue> stream_events;
  if (com::failed(hr = mf::MFCreateEventQueue(stream_events.GetAddressOf()))) return hr;
  if (!stream_events) return com::E_POINTER;

  // The record is shared by the stream, the source and the pump.
  auto shared = std::make_shared<StreamShared>();
  shared->stream_descriptor = stream_descriptor;
  shared->stream_events = stream_events;

  auto [sender, receiver] = base::unbounded_channel<SampleRequest>();
  if (com::failed(hr = start_camera_stream(std::move(receiver), shared))) {
    // The pump ends at once when it finds the source shut down.
    shared->shut_down.store(true);
    return hr;
  }
  // From here a failure shuts the half-built record down, so the pump ends.
  struct ShutOnFailure {
    StreamShared* shared;
    // Sets shut_down on every early return below. Setting shared to null disarms it once the
    // source is built.
    ~ShutOnFailure() {
      if (shared != nullptr) shared->shut_down.store(true);
    }
  } shut_on_failure{shared.get()};

  auto stream = adopt<mf::IMFMediaStream2>(new CameraStream(shared, std::move(sender)));

  ComPtr<mf::IMFPresentationDescriptor> presentation_descriptor;
  mf::IMFStreamDescriptor* streams[] = {stream_descriptor.Get()};
  if (com::failed(hr = mf::MFCreatePresentationDescriptor(1, streams, presentation_descriptor.GetAddressOf()))) {
    return hr;
  }
  if (!presentation_descriptor) return com::E_POINTER;
  // Stream 0 is selected here, so every clone of the descriptor starts with it selected.
  if (com::failed(hr = presentation_descriptor->SelectStream(0))) return hr;

  ComPtr<IMFAttributes> source_attributes, stream_attributes;
  if (com::failed(hr = make_attributes(&source_attributes))) return hr;
  if (com::failed(hr = source_attributes->SetGUID(mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                                                  mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID)) ||
      com::failed(hr = source_attributes->SetUINT32(mf::MF_LOW_LATENCY, 1))) {
    return hr;
  }
  if (com::failed(hr = make_attributes(&stream_attributes))) return hr;
  // Marks the stream as a color video-capture pin with id 0 that the frame server may share.
  if (com::failed(hr = stream_attributes->SetGUID(mf::MF_DEVICESTREAM_STREAM_CATEGORY, mf::PINNAME_VIDEO_CAPTURE)) ||
      com::failed(hr = stream_attributes->SetUINT32(mf::MF_DEVICESTREAM_STREAM_ID, 0)) ||
      com::failed(hr = stream_attributes->SetUINT32(mf::MF_DEVICESTREAM_FRAMESERVER_SHARED, 1)) ||
      com::failed(hr = stream_attributes->SetUINT32(mf::MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES,
                                                    mf::MFFrameSourceTypes_Color))) {
    return hr;
  }

  ComPtr<mf::IMFMediaEventQueue> source_events;
  if (com::failed(hr = mf::MFCreateEventQueue(source_events.GetAddressOf()))) return hr;
  if (!source_events) return com::E_POINTER;

  auto made = adopt<mf::IMFMediaSourceEx>(new CameraSource(std::move(source_events), std::move(presentation_descriptor),
                                                           std::move(source_attributes), std::move(stream_attributes),
                                                           std::move(stream), shared));
  // The source holds itself in the record until Shutdown empties the slot, which breaks the cycle.
  shared->source.set(made);
  shut_on_failure.shared = nullptr;
  *source = made.Detach();
  return com::S_OK;
}

}  // namespace vcam
