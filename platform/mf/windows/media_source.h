// What platform/mf/media_source.h declares, on Windows: the SDK's own, in namespace mf.
#pragma once

#include "platform/mf/windows/mf.h"

namespace mf {

// ERROR_SET_NOT_FOUND as an HRESULT: a property set a device does not know.
inline constexpr HRESULT HRESULT_ERROR_SET_NOT_FOUND = static_cast<HRESULT>(0x80070492);
// Unlike the names below, IKsControl's interface id gets its own definition here, so code in
// namespace mf names it like every other IID. QueryInterface compares it with the SDK's id, so the
// value must equal that id exactly.
inline constexpr IID IID_IKsControl{0x28F54685, 0x06FD, 0x11D2, {0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

using ::IID_IMFActivate;
using ::IID_IMFAsyncCallback;
using ::IID_IMFAsyncResult;
using ::IID_IMFGetService;
using ::IID_IMFMediaEvent;
using ::IID_IMFMediaEventGenerator;
using ::IID_IMFMediaEventQueue;
using ::IID_IMFMediaSource;
using ::IID_IMFMediaSourceEx;
using ::IID_IMFMediaStream;
using ::IID_IMFMediaStream2;
using ::IID_IMFMediaTypeHandler;
using ::IID_IMFPresentationDescriptor;
using ::IID_IMFSampleAllocatorControl;
using ::IID_IMFStreamDescriptor;
using ::IID_IMFVideoSampleAllocator;
using ::IID_IMFVideoSampleAllocatorEx;
using ::IKsControl;
using ::IMFActivate;
using ::IMFAsyncCallback;
using ::IMFAsyncResult;
using ::IMFGetService;
using ::IMFMediaEvent;
using ::IMFMediaEventGenerator;
using ::IMFMediaEventQueue;
using ::IMFMediaSource;
using ::IMFMediaSourceEx;
using ::IMFMediaStream;
using ::IMFMediaStream2;
using ::IMFMediaTypeHandler;
using ::IMFPresentationDescriptor;
using ::IMFSampleAllocatorControl;
using ::IMFStreamDescriptor;
using ::IMFVideoSampleAllocator;
using ::IMFVideoSampleAllocatorEx;
using ::KSEVENT;
using ::KSIDENTIFIER;
using ::KSMETHOD;
using ::KSPROPERTY;
using ::LPVOID;
using ::MediaEventType;
using ::MEError;
using ::MEMediaSample;
using ::MENewStream;
using ::MESourceStarted;
using ::MESourceStopped;
using ::MEStreamStarted;
using ::MEStreamStopped;
using ::MEUpdatedStream;
using ::MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES;
using ::MF_DEVICESTREAM_FRAMESERVER_SHARED;
using ::MF_DEVICESTREAM_STREAM_CATEGORY;
using ::MF_DEVICESTREAM_STREAM_ID;
using ::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE;
using ::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID;
using ::MF_E_INVALID_STATE_TRANSITION;
using ::MF_E_MEDIA_SOURCE_WRONGSTATE;
using ::MF_E_NO_EVENTS_AVAILABLE;
using ::MF_E_NOT_INITIALIZED;
using ::MF_E_UNSUPPORTED_SERVICE;
using ::MF_E_UNSUPPORTED_TIME_FORMAT;
using ::MF_EVENT_FLAG_NO_WAIT;
using ::MF_MT_FIXED_SIZE_SAMPLES;
using ::MF_STREAM_STATE;
using ::MF_STREAM_STATE_PAUSED;
using ::MF_STREAM_STATE_RUNNING;
using ::MF_STREAM_STATE_STOPPED;
using ::MFCreateEventQueue;
using ::MFCreateMediaEvent;
using ::MFCreatePresentationDescriptor;
using ::MFCreateStreamDescriptor;
using ::MFFrameSourceTypes_Color;
using ::MFGetSystemTime;
using ::MFMEDIASOURCE_DOES_NOT_USE_NETWORK;
using ::MFMEDIASOURCE_IS_LIVE;
using ::MFSampleAllocatorUsage;
using ::MFSampleAllocatorUsage_DoesNotAllocate;
using ::MFSampleAllocatorUsage_UsesCustomAllocator;
using ::MFSampleAllocatorUsage_UsesProvidedAllocator;
using ::MFSampleExtension_Token;
using ::MFTIME;
using ::PINNAME_VIDEO_CAPTURE;
using ::PKSEVENT;
using ::PKSMETHOD;
using ::PKSPROPERTY;
using ::ULONG;

}  // namespace mf

// These lines sit outside namespace mf and name the global SDK types. Each pairs an interface with
// the one it directly derives from in the SDK headers. So IMFMediaSourceEx leads to IMFMediaSource
// and then IMFMediaEventGenerator, and IMFMediaStream2 leads to IMFMediaStream and then
// IMFMediaEventGenerator. The event, descriptor and activation objects lead to IMFAttributes.
COM_INTERFACE_BASE(IMFMediaEvent, IMFAttributes)
COM_INTERFACE_BASE(IMFStreamDescriptor, IMFAttributes)
COM_INTERFACE_BASE(IMFPresentationDescriptor, IMFAttributes)
COM_INTERFACE_BASE(IMFActivate, IMFAttributes)
COM_INTERFACE_BASE(IMFMediaSource, IMFMediaEventGenerator)
COM_INTERFACE_BASE(IMFMediaSourceEx, IMFMediaSource)
COM_INTERFACE_BASE(IMFMediaStream, IMFMediaEventGenerator)
COM_INTERFACE_BASE(IMFMediaStream2, IMFMediaStream)
