// The Media Foundation interfaces a media source implements and calls: events and event
// queues, stream and presentation descriptors with their media-type handler, the media
// source and stream, the activation object, services, kernel-streaming control and sample
// allocators; with the codes, event types, attribute keys and creation functions around them.
//
// Interfaces declare their methods in the platform's order with its calling convention,
// so a media source built against them can be loaded and driven by a host built against
// the platform's own definitions.
//
// Threads: every object here may be used from any thread; each serialises its own calls.
// A blocking `GetEvent` waits on the calling thread.
#pragma once

#include <cstdint>

#include "platform/com/server.h"
#include "platform/mf/mf.h"

namespace mf {

using com::LPVOID;
using com::ULONG;
using MediaEventType = DWORD;
using MFTIME = LONGLONG;

// ---------------------------------------------------------------------------------------
// Result codes

inline constexpr HRESULT MF_E_UNSUPPORTED_SERVICE = 0xC00D36BA;
inline constexpr HRESULT MF_E_UNSUPPORTED_TIME_FORMAT = 0xC00D36C5;
inline constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = 0xC00D3E80;
inline constexpr HRESULT MF_E_INVALID_STATE_TRANSITION = 0xC00D3E82;
inline constexpr HRESULT MF_E_MEDIA_SOURCE_WRONGSTATE = 0xC00D3E9B;
// The Win32 error ERROR_SET_NOT_FOUND as an HRESULT: a property set a device does not know.
inline constexpr HRESULT HRESULT_ERROR_SET_NOT_FOUND = 0x80070492;

// ---------------------------------------------------------------------------------------
// Event types

enum : MediaEventType {
  MEError = 1,
  MESourceStarted = 201,
  MEStreamStarted = 202,
  MENewStream = 205,
  MEUpdatedStream = 206,
  MESourceStopped = 207,
  MEStreamStopped = 208,
  MEMediaSample = 213,
};

// `GetEvent` flag: answer MF_E_NO_EVENTS_AVAILABLE at once instead of waiting.
inline constexpr DWORD MF_EVENT_FLAG_NO_WAIT = 0x1;

// ---------------------------------------------------------------------------------------
// Interface identifiers

inline constexpr IID IID_IMFAsyncResult{0xAC6B7889, 0x0740, 0x4D51, {0x86, 0x19, 0x90, 0x59, 0x94, 0xA5, 0x5C, 0xC6}};
inline constexpr IID IID_IMFAsyncCallback{0xA27003CF, 0x2354, 0x4F2A, {0x8D, 0x6A, 0xAB, 0x7C, 0xFF, 0x15, 0x43, 0x7E}};
inline constexpr IID IID_IMFMediaEvent{0xDF598932, 0xF10C, 0x4E39, {0xBB, 0xA2, 0xC3, 0x08, 0xF1, 0x01, 0xDA, 0xA3}};
inline constexpr IID IID_IMFMediaEventGenerator{
    0x2CD0BD52, 0xBCD5, 0x4B89, {0xB6, 0x2C, 0xEA, 0xDC, 0x0C, 0x03, 0x1E, 0x7D}};
inline constexpr IID IID_IMFMediaEventQueue{0x36F846FC, 0x2256, 0x48B6, {0xB5, 0x8E, 0xE2, 0xB6, 0x38, 0x31, 0x65, 0x81}};
inline constexpr IID IID_IMFMediaTypeHandler{
    0xE93DCF6C, 0x4B07, 0x4E1E, {0x81, 0x23, 0xAA, 0x16, 0xED, 0x6E, 0xAD, 0xF5}};
inline constexpr IID IID_IMFStreamDescriptor{
    0x56C03D9C, 0x9DBB, 0x45F5, {0xAB, 0x4B, 0xD8, 0x0F, 0x47, 0xC0, 0x59, 0x38}};
inline constexpr IID IID_IMFPresentationDescriptor{
    0x03CB2711, 0x24D7, 0x4DB6, {0xA1, 0x7F, 0xF3, 0xA7, 0xA4, 0x79, 0xA5, 0x36}};
inline constexpr IID IID_IMFMediaSource{0x279A808D, 0xAEC7, 0x40C8, {0x9C, 0x6B, 0xA6, 0xB4, 0x92, 0xC7, 0x8A, 0x66}};
inline constexpr IID IID_IMFMediaSourceEx{0x3C9B2EB9, 0x86D5, 0x4514, {0xA3, 0x94, 0xF5, 0x66, 0x64, 0xF9, 0xF0, 0xD8}};
inline constexpr IID IID_IMFMediaStream{0xD182108F, 0x4EC6, 0x443F, {0xAA, 0x42, 0xA7, 0x11, 0x06, 0xEC, 0x82, 0x5F}};
inline constexpr IID IID_IMFMediaStream2{0xC5BC37D6, 0x75C7, 0x46A1, {0xA1, 0x32, 0x81, 0xB5, 0xF7, 0x23, 0xC2, 0x0F}};
inline constexpr IID IID_IMFActivate{0x7FEE9E9A, 0x4A89, 0x47A6, {0x89, 0x9C, 0xB6, 0xA5, 0x3A, 0x70, 0xFB, 0x67}};
inline constexpr IID IID_IMFGetService{0xFA993888, 0x4383, 0x415A, {0xA9, 0x30, 0xDD, 0x47, 0x2A, 0x8C, 0xF6, 0xF7}};
inline constexpr IID IID_IKsControl{0x28F54685, 0x06FD, 0x11D2, {0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr IID IID_IMFSampleAllocatorControl{
    0xDA62B958, 0x3A38, 0x4A97, {0xBD, 0x27, 0x14, 0x9C, 0x64, 0x0C, 0x07, 0x71}};
inline constexpr IID IID_IMFVideoSampleAllocator{
    0x86CBC910, 0xE533, 0x4751, {0x8E, 0x3B, 0xF1, 0x9B, 0x5B, 0x80, 0x6A, 0x03}};
inline constexpr IID IID_IMFVideoSampleAllocatorEx{
    0x545B3A48, 0x3283, 0x4F62, {0x86, 0x6F, 0xA6, 0x2D, 0x8F, 0x59, 0x8F, 0x9F}};

// ---------------------------------------------------------------------------------------
// Attribute keys and values of capture sources

// GUID on a source: what kind of device it is.
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE{
    0xC60AC5FE, 0x252A, 0x478F, {0xA0, 0xEF, 0xBC, 0x8F, 0xA5, 0xF7, 0xCA, 0xD3}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID{
    0x8AC3587A, 0x4AE7, 0x42D8, {0x99, 0xE0, 0x0A, 0x60, 0x13, 0xEE, 0xF9, 0x0F}};
// Stream attributes of a capture device.
inline constexpr GUID MF_DEVICESTREAM_STREAM_CATEGORY{
    0x2939E7B8, 0xA62E, 0x4579, {0xB6, 0x74, 0xD4, 0x07, 0x3D, 0xFA, 0xBB, 0xBA}};
inline constexpr GUID MF_DEVICESTREAM_STREAM_ID{
    0x11BD5120, 0xD124, 0x446B, {0x88, 0xE6, 0x17, 0x06, 0x02, 0x57, 0xFF, 0xF9}};
inline constexpr GUID MF_DEVICESTREAM_FRAMESERVER_SHARED{
    0x1CB378E9, 0xB279, 0x41D4, {0xAF, 0x97, 0x34, 0xA2, 0x43, 0xE6, 0x83, 0x20}};
inline constexpr GUID MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES{
    0x17145FD1, 0x1B2B, 0x423C, {0x80, 0x01, 0x2B, 0x68, 0x33, 0xED, 0x35, 0x88}};
inline constexpr GUID PINNAME_VIDEO_CAPTURE{0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
inline constexpr UINT32 MFFrameSourceTypes_Color = 1;
// UINT32 on a media type: 1 when every sample has the same size.
inline constexpr GUID MF_MT_FIXED_SIZE_SAMPLES{0xB8EBEFAF, 0xB718, 0x4E04, {0xB0, 0xA9, 0x11, 0x67, 0x75, 0xE3, 0x32, 0x1B}};
// IUnknown on a sample: the token passed to the `RequestSample` it answers.
inline constexpr GUID MFSampleExtension_Token{0x8294DA66, 0xF328, 0x4805, {0xB5, 0x51, 0x00, 0xDE, 0xB4, 0xC5, 0x7A, 0x61}};

// ---------------------------------------------------------------------------------------
// Asynchronous results (declared for the event generator's shape)

class IMFAsyncResult : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFAsyncResult;
  virtual HRESULT COM_CALL GetState(IUnknown** state) = 0;
  virtual HRESULT COM_CALL GetStatus() = 0;
  virtual HRESULT COM_CALL SetStatus(HRESULT status) = 0;
  virtual HRESULT COM_CALL GetObject(IUnknown** object) = 0;
  virtual IUnknown* COM_CALL GetStateNoAddRef() = 0;

 protected:
  ~IMFAsyncResult() = default;
};

class IMFAsyncCallback : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFAsyncCallback;
  virtual HRESULT COM_CALL GetParameters(DWORD* flags, DWORD* queue) = 0;
  virtual HRESULT COM_CALL Invoke(IMFAsyncResult* result) = 0;

 protected:
  ~IMFAsyncCallback() = default;
};

// ---------------------------------------------------------------------------------------
// Events

class IMFMediaEvent : public IMFAttributes {
 public:
  static constexpr const IID& kIid = IID_IMFMediaEvent;
  using BaseInterface = IMFAttributes;
  virtual HRESULT COM_CALL GetType(MediaEventType* type) = 0;
  virtual HRESULT COM_CALL GetExtendedType(GUID* type) = 0;
  virtual HRESULT COM_CALL GetStatus(HRESULT* status) = 0;
  // A copy the caller clears with `PropVariantClear`.
  virtual HRESULT COM_CALL GetValue(PROPVARIANT* value) = 0;

 protected:
  ~IMFMediaEvent() = default;
};

class IMFMediaEventGenerator : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFMediaEventGenerator;
  // The next event; waits for one unless `flags` holds MF_EVENT_FLAG_NO_WAIT.
  virtual HRESULT COM_CALL GetEvent(DWORD flags, IMFMediaEvent** event) = 0;
  virtual HRESULT COM_CALL BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) = 0;
  virtual HRESULT COM_CALL EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) = 0;
  virtual HRESULT COM_CALL QueueEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                                      const PROPVARIANT* value) = 0;

 protected:
  ~IMFMediaEventGenerator() = default;
};

// A thread-safe first-in first-out queue of events. After `Shutdown` every method answers
// MF_E_SHUTDOWN and a waiting `GetEvent` returns with it. The stand-in has no work queues:
// `BeginGetEvent` and `EndGetEvent` answer E_NOTIMPL.
class IMFMediaEventQueue : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFMediaEventQueue;
  virtual HRESULT COM_CALL GetEvent(DWORD flags, IMFMediaEvent** event) = 0;
  virtual HRESULT COM_CALL BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) = 0;
  virtual HRESULT COM_CALL EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) = 0;
  virtual HRESULT COM_CALL QueueEvent(IMFMediaEvent* event) = 0;
  virtual HRESULT COM_CALL QueueEventParamVar(MediaEventType type, REFGUID extended_type, HRESULT status,
                                              const PROPVARIANT* value) = 0;
  virtual HRESULT COM_CALL QueueEventParamUnk(MediaEventType type, REFGUID extended_type, HRESULT status,
                                              IUnknown* object) = 0;
  virtual HRESULT COM_CALL Shutdown() = 0;

 protected:
  ~IMFMediaEventQueue() = default;
};

// ---------------------------------------------------------------------------------------
// Descriptors

class IMFMediaTypeHandler : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFMediaTypeHandler;
  // S_OK when every item of one of the stream's types is in `type` with the same value,
  // else MF_E_INVALIDMEDIATYPE; `closest` (may be null) is set to null.
  virtual HRESULT COM_CALL IsMediaTypeSupported(IMFMediaType* type, IMFMediaType** closest) = 0;
  virtual HRESULT COM_CALL GetMediaTypeCount(DWORD* count) = 0;
  // MF_E_NO_MORE_TYPES past the last one.
  virtual HRESULT COM_CALL GetMediaTypeByIndex(DWORD index, IMFMediaType** type) = 0;
  virtual HRESULT COM_CALL SetCurrentMediaType(IMFMediaType* type) = 0;
  // MF_E_NOT_INITIALIZED while none is set.
  virtual HRESULT COM_CALL GetCurrentMediaType(IMFMediaType** type) = 0;
  virtual HRESULT COM_CALL GetMajorType(GUID* major) = 0;

 protected:
  ~IMFMediaTypeHandler() = default;
};

class IMFStreamDescriptor : public IMFAttributes {
 public:
  static constexpr const IID& kIid = IID_IMFStreamDescriptor;
  using BaseInterface = IMFAttributes;
  virtual HRESULT COM_CALL GetStreamIdentifier(DWORD* identifier) = 0;
  virtual HRESULT COM_CALL GetMediaTypeHandler(IMFMediaTypeHandler** handler) = 0;

 protected:
  ~IMFStreamDescriptor() = default;
};

class IMFPresentationDescriptor : public IMFAttributes {
 public:
  static constexpr const IID& kIid = IID_IMFPresentationDescriptor;
  using BaseInterface = IMFAttributes;
  virtual HRESULT COM_CALL GetStreamDescriptorCount(DWORD* count) = 0;
  // E_INVALIDARG past the last stream.
  virtual HRESULT COM_CALL GetStreamDescriptorByIndex(DWORD index, BOOL* selected,
                                                      IMFStreamDescriptor** descriptor) = 0;
  virtual HRESULT COM_CALL SelectStream(DWORD index) = 0;
  virtual HRESULT COM_CALL DeselectStream(DWORD index) = 0;
  // A new descriptor with a copy of the attributes and selection, sharing the stream
  // descriptors.
  virtual HRESULT COM_CALL Clone(IMFPresentationDescriptor** copy) = 0;

 protected:
  ~IMFPresentationDescriptor() = default;
};

// ---------------------------------------------------------------------------------------
// Media source and stream

enum : DWORD {
  MFMEDIASOURCE_IS_LIVE = 0x1,
  MFMEDIASOURCE_DOES_NOT_USE_NETWORK = 0x80,
};

class IMFMediaSource : public IMFMediaEventGenerator {
 public:
  static constexpr const IID& kIid = IID_IMFMediaSource;
  using BaseInterface = IMFMediaEventGenerator;
  virtual HRESULT COM_CALL GetCharacteristics(DWORD* characteristics) = 0;
  virtual HRESULT COM_CALL CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) = 0;
  virtual HRESULT COM_CALL Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                                 const PROPVARIANT* start_position) = 0;
  virtual HRESULT COM_CALL Stop() = 0;
  virtual HRESULT COM_CALL Pause() = 0;
  virtual HRESULT COM_CALL Shutdown() = 0;

 protected:
  ~IMFMediaSource() = default;
};

class IMFMediaSourceEx : public IMFMediaSource {
 public:
  static constexpr const IID& kIid = IID_IMFMediaSourceEx;
  using BaseInterface = IMFMediaSource;
  virtual HRESULT COM_CALL GetSourceAttributes(IMFAttributes** attributes) = 0;
  virtual HRESULT COM_CALL GetStreamAttributes(DWORD stream, IMFAttributes** attributes) = 0;
  virtual HRESULT COM_CALL SetD3DManager(IUnknown* manager) = 0;

 protected:
  ~IMFMediaSourceEx() = default;
};

class IMFMediaStream : public IMFMediaEventGenerator {
 public:
  static constexpr const IID& kIid = IID_IMFMediaStream;
  using BaseInterface = IMFMediaEventGenerator;
  virtual HRESULT COM_CALL GetMediaSource(IMFMediaSource** source) = 0;
  virtual HRESULT COM_CALL GetStreamDescriptor(IMFStreamDescriptor** descriptor) = 0;
  virtual HRESULT COM_CALL RequestSample(IUnknown* token) = 0;

 protected:
  ~IMFMediaStream() = default;
};

enum MF_STREAM_STATE : uint32_t {
  MF_STREAM_STATE_STOPPED = 0,
  MF_STREAM_STATE_PAUSED = 1,
  MF_STREAM_STATE_RUNNING = 2,
};

class IMFMediaStream2 : public IMFMediaStream {
 public:
  static constexpr const IID& kIid = IID_IMFMediaStream2;
  using BaseInterface = IMFMediaStream;
  virtual HRESULT COM_CALL SetStreamState(MF_STREAM_STATE state) = 0;
  virtual HRESULT COM_CALL GetStreamState(MF_STREAM_STATE* state) = 0;

 protected:
  ~IMFMediaStream2() = default;
};

// ---------------------------------------------------------------------------------------
// Activation, services, kernel-streaming control, allocators

class IMFActivate : public IMFAttributes {
 public:
  static constexpr const IID& kIid = IID_IMFActivate;
  using BaseInterface = IMFAttributes;
  virtual HRESULT COM_CALL ActivateObject(REFIID iid, void** out) = 0;
  virtual HRESULT COM_CALL ShutdownObject() = 0;
  virtual HRESULT COM_CALL DetachObject() = 0;

 protected:
  ~IMFActivate() = default;
};

class IMFGetService : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFGetService;
  virtual HRESULT COM_CALL GetService(REFGUID service, REFIID iid, LPVOID* out) = 0;

 protected:
  ~IMFGetService() = default;
};

struct KSIDENTIFIER {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
using KSPROPERTY = KSIDENTIFIER;
using KSMETHOD = KSIDENTIFIER;
using KSEVENT = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
using PKSMETHOD = KSMETHOD*;
using PKSEVENT = KSEVENT*;

class IKsControl : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IKsControl;
  virtual HRESULT COM_CALL KsProperty(PKSPROPERTY property, ULONG property_length, LPVOID data, ULONG data_length,
                                      ULONG* bytes_returned) = 0;
  virtual HRESULT COM_CALL KsMethod(PKSMETHOD method, ULONG method_length, LPVOID data, ULONG data_length,
                                    ULONG* bytes_returned) = 0;
  virtual HRESULT COM_CALL KsEvent(PKSEVENT event, ULONG event_length, LPVOID data, ULONG data_length,
                                   ULONG* bytes_returned) = 0;

 protected:
  ~IKsControl() = default;
};

enum MFSampleAllocatorUsage : uint32_t {
  MFSampleAllocatorUsage_UsesProvidedAllocator = 0,
  MFSampleAllocatorUsage_UsesCustomAllocator = 1,
  MFSampleAllocatorUsage_DoesNotAllocate = 2,
};

class IMFSampleAllocatorControl : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFSampleAllocatorControl;
  virtual HRESULT COM_CALL SetDefaultAllocator(DWORD output_stream, IUnknown* allocator) = 0;
  virtual HRESULT COM_CALL GetAllocatorUsage(DWORD output_stream, DWORD* input_stream,
                                             MFSampleAllocatorUsage* usage) = 0;

 protected:
  ~IMFSampleAllocatorControl() = default;
};

// The sample allocators a camera service hands a source (`SetDefaultAllocator`): samples of
// one media type, each one buffer over a texture of the allocator's device. A sample goes back
// to the allocator when the last reference to it goes.
class IMFVideoSampleAllocator : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFVideoSampleAllocator;
  virtual HRESULT COM_CALL SetDirectXManager(IUnknown* manager) = 0;
  virtual HRESULT COM_CALL UninitializeSampleAllocator() = 0;
  virtual HRESULT COM_CALL InitializeSampleAllocator(DWORD requested_frames, IMFMediaType* type) = 0;
  // MF_E_NOT_INITIALIZED before an initialisation; MF_E_SAMPLEALLOCATOR_EMPTY while every
  // sample is in use.
  virtual HRESULT COM_CALL AllocateSample(IMFSample** sample) = 0;

 protected:
  ~IMFVideoSampleAllocator() = default;
};

class IMFVideoSampleAllocatorEx : public IMFVideoSampleAllocator {
 public:
  static constexpr const IID& kIid = IID_IMFVideoSampleAllocatorEx;
  using BaseInterface = IMFVideoSampleAllocator;
  virtual HRESULT COM_CALL InitializeSampleAllocatorEx(DWORD initial_samples, DWORD maximum_samples,
                                                       IMFAttributes* attributes, IMFMediaType* type) = 0;

 protected:
  ~IMFVideoSampleAllocatorEx() = default;
};

// ---------------------------------------------------------------------------------------
// Creation functions

inline constexpr HRESULT MF_E_NOT_INITIALIZED = 0xC00D36B6;

HRESULT MFCreateEventQueue(IMFMediaEventQueue** queue);
HRESULT MFCreateMediaEvent(MediaEventType type, REFGUID extended_type, HRESULT status, const PROPVARIANT* value,
                           IMFMediaEvent** event);
// A stream descriptor offering `types` in order, with no current type.
HRESULT MFCreateStreamDescriptor(DWORD identifier, DWORD count, IMFMediaType** types,
                                 IMFStreamDescriptor** descriptor);
// A presentation descriptor over the streams, none selected.
HRESULT MFCreatePresentationDescriptor(DWORD count, IMFStreamDescriptor** descriptors,
                                       IMFPresentationDescriptor** descriptor);
// The system time in 100-nanosecond units (a monotonic clock).
MFTIME MFGetSystemTime();

}  // namespace mf
