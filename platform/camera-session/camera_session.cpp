/*
 * Drives a camera media source loaded from a plug-in's class factory and turns its samples into
 * BGRA pixels. `Session::open` goes factory, IMFActivate, media source, then an attribute store
 * used as the sample request token. `start` picks a media type on stream 0, starts the source and
 * reads the stream, source-started and stream-started events in that order; `stop`, `next_sample`
 * and `next_frame` need the stream that `start` handed over. `LockedPicture` keeps a sample's DXGI
 * buffer locked while its bytes are read. `PictureReader` copies a sample's texture through a
 * cached staging texture into caller memory. Failed HRESULTs become errors named after the failing
 * call.
 */
#include "platform/camera-session/camera_session.h"

#include <cstring>
#include <thread>

namespace camera_session {
namespace {

// The platform code and its message form the error, and `what` names the call that failed.
base::Error hresult_error(std::string what, com::HRESULT hr) {
  return base::Error::from_platform(hr, mf::error_message(hr)).context(std::move(what));
}

// Any result that `com::failed` does not flag passes as success.
base::Result<void> checked(std::string what, com::HRESULT hr) {
  if (com::failed(hr)) return base::fail(hresult_error(std::move(what), hr));
  return {};
}

// Only used in wait_event's timeout message; any type not listed prints as "another event".
const char* event_name(mf::MediaEventType type) {
  switch (type) {
    case mf::MEError:
      return "MEError";
    case mf::MESourceStarted:
      return "MESourceStarted";
    case mf::MEStreamStarted:
      return "MEStreamStarted";
    case mf::MENewStream:
      return "MENewStream";
    case mf::MEUpdatedStream:
      return "MEUpdatedStream";
    case mf::MESourceStopped:
      return "MESourceStopped";
    case mf::MEStreamStopped:
      return "MEStreamStopped";
    case mf::MEMediaSample:
      return "MEMediaSample";
    default:
      return "another event";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Plugin

com::HRESULT Plugin::get_class_object(const com::CLSID& clsid, const com::IID& iid, void** out) const {
  return get_class_object_(&clsid, &iid, out);
}

com::HRESULT Plugin::can_unload_now() const { return can_unload_now_(); }

// Returns true at the first S_OK; S_FALSE and failures keep it asking until the deadline. With a
// zero timeout it asks once.
bool Plugin::wait_until_unloadable(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Asked without pause, so the plug-in goes at the first moment it allows: the moment a
  // thread of it that still ran would be caught out.
  while (can_unload_now() != com::S_OK) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Session

base::Result<std::unique_ptr<Session>> Session::open(const Plugin& plugin, const com::CLSID& clsid) {
  // The session exists before any step, so an early return from a failed step destroys it and its
  // destructor shuts down whatever parts were already made.
  std::unique_ptr<Session> session(new Session());
  ComPtr<com::IClassFactory> factory;
  TRY(checked("DllGetClassObject",
              plugin.get_class_object(clsid, com::IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf()))));
  TRY(checked("CreateInstance", factory->CreateInstance(nullptr, mf::IID_IMFActivate,
                                                        reinterpret_cast<void**>(session->activate_.GetAddressOf()))));
  // The factory is not needed once the activation object exists.
  factory.Reset();
  TRY(checked("ActivateObject", session->activate_->ActivateObject(
                                    mf::IID_IMFMediaSource, reinterpret_cast<void**>(session->source_.GetAddressOf()))));
  // `next_sample` hands this store to each RequestSample and fails any sample that comes back
  // without a token attribute.
  TRY(checked("token", mf::MFCreateAttributes(session->token_.GetAddressOf(), 1)));
  return session;
}

Session::~Session() {
  // Errors are printed rather than returned; after an earlier shutdown every pointer is reset, so
  // this does nothing and succeeds.
  if (auto done = shutdown(); !done) fmt::print(stderr, "camera host: {:#}\n", done.error());
}

// Each call builds a fresh presentation descriptor; only stream 0 is used, and its selected flag
// is ignored.
base::Result<Session::Presentation> Session::presentation() {
  Presentation presentation;
  TRY(checked("CreatePresentationDescriptor",
              source_->CreatePresentationDescriptor(presentation.descriptor.GetAddressOf())));
  mf::BOOL selected = mf::FALSE;
  ComPtr<mf::IMFStreamDescriptor> stream;
  TRY(checked("GetStreamDescriptorByIndex",
              presentation.descriptor->GetStreamDescriptorByIndex(0, &selected, stream.GetAddressOf())));
  TRY(checked("GetMediaTypeHandler", stream->GetMediaTypeHandler(presentation.handler.GetAddressOf())));
  return presentation;
}

// The D3D manager is always set first, and the source must be an IMFMediaSourceEx. True only when
// the source reports it uses a provided allocator and has taken `allocator`; false when it offers
// no allocator control or allocates some other way.
base::Result<bool> Session::provide(mf::IMFDXGIDeviceManager* manager, mf::IMFVideoSampleAllocatorEx* allocator) {
  ComPtr<mf::IMFMediaSourceEx> source;
  TRY(checked("IMFMediaSourceEx", source_.As(&source)));
  TRY(checked("SetD3DManager", source->SetD3DManager(manager)));
  ComPtr<mf::IMFSampleAllocatorControl> control;
  // A source without allocator control makes its own samples.
  if (com::failed(source_.As(&control)) || !control) return false;
  mf::DWORD input = 0;
  mf::MFSampleAllocatorUsage usage = mf::MFSampleAllocatorUsage_DoesNotAllocate;
  TRY(checked("GetAllocatorUsage", control->GetAllocatorUsage(0, &input, &usage)));
  if (usage != mf::MFSampleAllocatorUsage_UsesProvidedAllocator) return false;
  TRY(checked("SetDefaultAllocator", control->SetDefaultAllocator(0, allocator)));
  return true;
}

// One entry per media type of stream 0 in the handler's order, so a position in this list is the
// index `start` takes. A 1280x720 type at 30/1 gives {1280, 720, 30, 1}; any type lacking a size
// or rate fails the whole list.
base::Result<std::vector<Format>> Session::formats() {
  const ComPtr<mf::IMFMediaTypeHandler> handler = TRY(presentation()).handler;
  mf::DWORD count = 0;
  TRY(checked("GetMediaTypeCount", handler->GetMediaTypeCount(&count)));
  std::vector<Format> formats;
  for (mf::DWORD i = 0; i < count; ++i) {
    ComPtr<mf::IMFMediaType> type;
    TRY(checked("GetMediaTypeByIndex", handler->GetMediaTypeByIndex(i, type.GetAddressOf())));
    Format format{};
    TRY(checked("frame size", mf::MFGetAttributeSize(type.Get(), mf::MF_MT_FRAME_SIZE, &format.width, &format.height)));
    TRY(checked("frame rate",
                mf::MFGetAttributeRatio(type.Get(), mf::MF_MT_FRAME_RATE, &format.numerator, &format.denominator)));
    formats.push_back(format);
  }
  return formats;
}

base::Result<void> Session::start(size_t index) {
  const auto [pd, handler] = TRY(presentation());
  ComPtr<mf::IMFMediaType> type;
  TRY(checked(fmt::format("format {}", index),
              handler->GetMediaTypeByIndex(static_cast<mf::DWORD>(index), type.GetAddressOf())));
  TRY(checked("SetCurrentMediaType", handler->SetCurrentMediaType(type.Get())));
  TRY(checked("SelectStream", pd->SelectStream(0)));
  mf::PROPVARIANT position;
  mf::PropVariantInit(&position);
  TRY(checked("Start", source_->Start(pd.Get(), &mf::GUID_NULL, &position)));

  // MENewStream (or MEUpdatedStream) carries the stream; then MESourceStarted.
  const mf::MediaEventType stream_event = streaming_ ? mf::MEUpdatedStream : mf::MENewStream;
  ComPtr<mf::IMFMediaEvent> event = TRY(wait_event(source_.Get(), stream_event, std::chrono::seconds(5)));
  mf::PROPVARIANT value;
  mf::PropVariantInit(&value);
  TRY(checked("event value", event->GetValue(&value)));
  // The value is cleared on both paths so its reference to the stream is released.
  if (value.vt != mf::VT_UNKNOWN || value.punkVal == nullptr) {
    mf::PropVariantClear(&value);
    return base::fail("the stream event carries no stream");
  }
  // ReleaseAndGetAddressOf drops any stream from an earlier start before storing the new one.
  const com::HRESULT hr = value.punkVal->QueryInterface(stream_.ReleaseAndGetAddressOf());
  mf::PropVariantClear(&value);
  TRY(checked("stream", hr));
  TRY(wait_event(source_.Get(), mf::MESourceStarted, std::chrono::seconds(5)));
  TRY(wait_event(stream_.Get(), mf::MEStreamStarted, std::chrono::seconds(5)));
  // Set only after all three events arrived; a failure on the way leaves the previous value.
  streaming_ = true;
  return {};
}

base::Result<void> Session::stop() {
  // The stopped events are read from the stream, which the first start hands over.
  if (!stream_) return base::fail("the camera has not been started");
  TRY(checked("Stop", source_->Stop()));
  // Cleared as soon as Stop succeeds, so a timeout on the stopped events still leaves the next
  // start waiting for MENewStream.
  streaming_ = false;
  TRY(wait_event(stream_.Get(), mf::MEStreamStopped, std::chrono::seconds(5)));
  TRY(wait_event(source_.Get(), mf::MESourceStopped, std::chrono::seconds(5)));
  return {};
}

// With a timeout the event queue is polled until the deadline; without one GetEvent blocks until
// an event comes.
base::Result<ComPtr<mf::IMFSample>> Session::next_sample(std::optional<std::chrono::milliseconds> timeout) {
  if (!stream_) return base::fail("the camera has not been started");
  TRY(checked("RequestSample", stream_->RequestSample(token_.Get())));
  ComPtr<mf::IMFMediaEvent> event = TRY(wait_event(stream_.Get(), mf::MEMediaSample, timeout));
  mf::PROPVARIANT value;
  mf::PropVariantInit(&value);
  TRY(checked("event value", event->GetValue(&value)));
  ComPtr<mf::IMFSample> sample;
  // A missing or non-IUnknown value becomes E_POINTER, so it is reported under "sample" like a
  // failed QueryInterface.
  const com::HRESULT hr =
      value.vt == mf::VT_UNKNOWN && value.punkVal != nullptr ? value.punkVal->QueryInterface(sample.GetAddressOf())
                                                              : com::E_POINTER;
  mf::PropVariantClear(&value);
  TRY(checked("sample", hr));
  // The token is fetched only to prove it is there.
  ComPtr<com::IUnknown> token;
  TRY(checked("sample token", sample->GetUnknown(mf::MFSampleExtension_Token, com::IID_IUnknown,
                                                 reinterpret_cast<void**>(token.GetAddressOf()))));
  return sample;
}

base::Result<Frame> Session::next_frame(std::chrono::milliseconds timeout) {
  ComPtr<mf::IMFSample> sample = TRY(next_sample(timeout));
  Frame frame;
  // Time and duration are in Media Foundation's 100-nanosecond units.
  TRY(checked("GetSampleTime", sample->GetSampleTime(&frame.time)));
  TRY(checked("GetSampleDuration", sample->GetSampleDuration(&frame.duration)));
  // The picture stays locked until it goes out of scope at return, after the copy below.
  const LockedPicture picture = TRY(LockedPicture::lock(sample.Get()));
  frame.width = picture.width();
  frame.height = picture.height();
  // The host's own copy may find no memory either: an error, as the plug-in's Lock gives.
  try {
    frame.bgra.assign(picture.data(), picture.data() + picture.size());
  } catch (const std::bad_alloc&) {
    return base::fail(fmt::format("copy a sample of {} bytes: out of memory", picture.size()));
  }
  return frame;
}

// Both Shutdown and ShutdownObject run and every pointer is reset even when the first fails; the
// source's error is reported ahead of the activation object's.
base::Result<void> Session::shutdown() {
  com::HRESULT hr = com::S_OK;
  if (source_) hr = source_->Shutdown();
  stream_.Reset();
  source_.Reset();
  com::HRESULT object_hr = com::S_OK;
  if (activate_) object_hr = activate_->ShutdownObject();
  activate_.Reset();
  token_.Reset();
  TRY(checked("Shutdown", hr));
  return checked("ShutdownObject", object_hr);
}

base::Result<ComPtr<mf::IMFMediaEvent>> Session::wait_event(mf::IMFMediaEventGenerator* generator,
                                                            mf::MediaEventType expected,
                                                            std::optional<std::chrono::milliseconds> timeout) {
  // With a 5000 ms timeout the queue is checked about every millisecond for five seconds.
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  while (true) {
    ComPtr<mf::IMFMediaEvent> event;
    const com::HRESULT hr = generator->GetEvent(timeout ? mf::MF_EVENT_FLAG_NO_WAIT : 0, event.GetAddressOf());
    if (hr == mf::MF_E_NO_EVENTS_AVAILABLE) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::fail(fmt::format("no {} within {} ms", event_name(expected), timeout->count()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    TRY(checked("GetEvent", hr));
    mf::MediaEventType type = 0;
    // Results of GetType and GetStatus are not checked; the type then stays 0 and the status S_OK.
    event->GetType(&type);
    com::HRESULT status = com::S_OK;
    event->GetStatus(&status);
    // An MEError on the queue ends any wait with the event's status, whatever type was expected.
    if (type == mf::MEError) return base::fail(hresult_error("MEError", status));
    if (type == expected) return event;
    // Events the host does not wait for (a late MEStreamStarted) are passed over.
  }
}

// Only DXGI-backed buffers are accepted, and the locked length must be exactly four bytes per
// pixel: 640x480 needs 1228800 bytes. On a mismatch the buffer is unlocked and dropped so the
// destructor does not unlock it again.
base::Result<LockedPicture> LockedPicture::lock(mf::IMFSample* sample) {
  LockedPicture picture;
  TRY(checked("GetBufferByIndex", sample->GetBufferByIndex(0, picture.buffer_.GetAddressOf())));
  ComPtr<mf::IMFDXGIBuffer> surface;
  TRY(checked("IMFDXGIBuffer", picture.buffer_.As(&surface)));
  ComPtr<d3d11::ID3D11Texture2D> texture;
  TRY(checked("GetResource",
              surface->GetResource(mf::IID_ID3D11Texture2D, reinterpret_cast<void**>(texture.GetAddressOf()))));
  d3d11::D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  mf::BYTE* data = nullptr;
  mf::DWORD length = 0;
  TRY(checked("Lock", picture.buffer_->Lock(&data, nullptr, &length)));
  if (length != size_t{desc.Width} * desc.Height * 4) {
    picture.buffer_->Unlock();
    picture.buffer_.Reset();
    return base::fail(fmt::format("sample of {} bytes for {}x{}", length, desc.Width, desc.Height));
  }
  picture.data_ = data;
  picture.width_ = desc.Width;
  picture.height_ = desc.Height;
  return picture;
}

// The moved-from picture keeps no buffer and a null pointer, so only this one unlocks.
LockedPicture::LockedPicture(LockedPicture&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      data_(std::exchange(other.data_, nullptr)),
      width_(other.width_),
      height_(other.height_) {}

LockedPicture::~LockedPicture() {
  // Failed locks leave either no buffer or a null pointer, so only a completed lock is undone.
  if (buffer_ && data_ != nullptr) buffer_->Unlock();
}

// Copies the sample's texture into `out`, `stride` bytes per row, rejecting any other size or a
// format other than BGRA. The staging texture, context and device are kept across calls and
// rebuilt only when the device or size changes.
base::Result<void> PictureReader::read(mf::IMFSample* sample, uint32_t width, uint32_t height, uint8_t* out,
                                       size_t stride) {
  ComPtr<mf::IMFMediaBuffer> buffer;
  TRY(checked("GetBufferByIndex", sample->GetBufferByIndex(0, buffer.GetAddressOf())));
  ComPtr<mf::IMFDXGIBuffer> surface;
  TRY(checked("IMFDXGIBuffer", buffer.As(&surface)));
  ComPtr<d3d11::ID3D11Texture2D> texture;
  TRY(checked("GetResource",
              surface->GetResource(mf::IID_ID3D11Texture2D, reinterpret_cast<void**>(texture.GetAddressOf()))));
  mf::UINT32 subresource = 0;
  TRY(checked("GetSubresourceIndex", surface->GetSubresourceIndex(&subresource)));
  d3d11::D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  if (desc.Width != width || desc.Height != height || desc.Format != d3d11::DXGI_FORMAT_B8G8R8A8_UNORM) {
    return base::fail(fmt::format("a {}x{} picture of format {} for {}x{} BGRA", desc.Width, desc.Height,
                                  static_cast<uint32_t>(desc.Format), width, height));
  }
  ComPtr<d3d11::ID3D11Device> device;
  texture->GetDevice(device.GetAddressOf());
  if (!device) return base::fail("the picture has no device");
  if (device.Get() != device_.Get() || !staging_ || width != width_ || height != height_) {
    // Clearing first means a failed rebuild leaves `device_` empty, so the next call tries again.
    reset();
    d3d11::D3D11_TEXTURE2D_DESC staging{};
    staging.Width = width;
    staging.Height = height;
    staging.MipLevels = 1;
    staging.ArraySize = 1;
    staging.SampleDesc.Count = 1;
    staging.Format = d3d11::DXGI_FORMAT_B8G8R8A8_UNORM;
    staging.Usage = d3d11::D3D11_USAGE_STAGING;
    staging.CPUAccessFlags = d3d11::D3D11_CPU_ACCESS_READ;
    TRY(checked("CreateTexture2D", device->CreateTexture2D(&staging, nullptr, staging_.GetAddressOf())));
    device->GetImmediateContext(context_.GetAddressOf());
    if (!context_) return base::fail("the device has no context");
    device_ = device;
    width_ = width;
    height_ = height;
  }
  // Copies from the sample's subresource of a possibly shared texture array into the staging
  // texture's only subresource; the read Map then waits for that copy.
  context_->CopySubresourceRegion(staging_.Get(), 0, 0, 0, 0, texture.Get(), subresource, nullptr);
  d3d11::D3D11_MAPPED_SUBRESOURCE mapped{};
  TRY(checked("Map", context_->Map(staging_.Get(), 0, d3d11::D3D11_MAP_READ, 0, &mapped)));
  const size_t row = size_t{width} * 4;
  const auto* from = static_cast<const uint8_t*>(mapped.pData);
  // Width 1280 gives 5120-byte rows; one memcpy serves only when neither the mapped pitch nor
  // `stride` adds padding.
  if (mapped.RowPitch == row && stride == row) {
    std::memcpy(out, from, row * height);
  } else {
    // `out` must hold at least stride * (height - 1) + row bytes.
    for (uint32_t y = 0; y < height; ++y) std::memcpy(out + y * stride, from + size_t{y} * mapped.RowPitch, row);
  }
  context_->Unmap(staging_.Get(), 0);
  return {};
}

// Zero sizes and an empty device make the next read rebuild everything.
void PictureReader::reset() {
  staging_.Reset();
  context_.Reset();
  device_.Reset();
  width_ = 0;
  height_ = 0;
}

}  // namespace camera_session
