// The Windows SDK as the platform layer uses it: every SDK header any `platform/` header needs,
// included once and in one order, then the declarations mingw-w64 10 lacks, then the SDK's
// macros that the system names as `com::S_OK`, `mf::MF_E_SHUTDOWN`, ... turned into constants
// and types of the same value (a qualified name cannot name a macro). SDK headers included after
// this one still compile: the names they expect are there, as constants.
//
// Only for Windows builds; included by the Windows variants of the platform headers.
#pragma once

#if !defined(_WIN32)
#error "platform/com/windows/sdk.h is for Windows builds"
#endif

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>
#include <unknwn.h>
#include <propidl.h>
#include <inspectable.h>
#include <roapi.h>
#include <devpropdef.h>
#include <sddl.h>
#include <d3d11_1.h>
#include <d3d11_4.h>
#include <dxgi1_2.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mferror.h>
#include <mftransform.h>
#include <mfreadwrite.h>
#include <codecapi.h>
#include <wmcodecdsp.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
// clang-format on

#include <cstdint>

// ---------------------------------------------------------------------------------------
// Declarations of the Windows 10 and 11 SDKs that mingw-w64 10 lacks, with the values and
// identifiers of the SDK (the same as the Linux stand-ins').

// mfvirtualcamera.h. The functions live in mfsensorgroup.dll (Windows 11), which has no import
// library here: platform/mf loads them at run time.
enum MFVirtualCameraType { MFVirtualCameraType_SoftwareCameraSource = 0 };
enum MFVirtualCameraLifetime { MFVirtualCameraLifetime_Session = 0, MFVirtualCameraLifetime_System = 1 };
enum MFVirtualCameraAccess { MFVirtualCameraAccess_CurrentUser = 0, MFVirtualCameraAccess_AllUsers = 1 };

// The methods of these hand-written interfaces must stay in the SDK's order, because objects that
// implement them come from the system and are called through vtable slots, not by name.
struct IMFCameraSyncObject : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE WaitOnSignal(DWORD timeout_ms) = 0;
  // Unlike every other method here, this one returns nothing, so it cannot report an error.
  virtual void STDMETHODCALLTYPE Shutdown() = 0;
};
// Attaches the identifier to the type, so `__uuidof` and `com::iid_of` find it.
__CRT_UUID_DECL(IMFCameraSyncObject, 0x6338B23A, 0x3042, 0x49D2, 0xA3, 0xEA, 0xEC, 0x0F, 0xED, 0x81, 0x54, 0x07)

struct IMFVirtualCamera : public IMFAttributes {
  // These slots follow every IMFAttributes entry in the vtable. Inserting, removing or reordering
  // any of them shifts every later slot and makes calls land in the wrong method.
  virtual HRESULT STDMETHODCALLTYPE AddDeviceSourceInfo(LPCWSTR device_source_info) = 0;
  // `data` and `size` describe one byte buffer of `size` bytes, and `type` says how its bytes are
  // read.
  virtual HRESULT STDMETHODCALLTYPE AddProperty(const DEVPROPKEY* key, DEVPROPTYPE type, const BYTE* data,
                                                ULONG size) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddRegistryEntry(LPCWSTR entry, LPCWSTR subkey, DWORD reg_type,
                                                     const BYTE* data, ULONG size) = 0;
  virtual HRESULT STDMETHODCALLTYPE Start(IMFAsyncCallback* callback) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE Remove() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource** source) = 0;
  virtual HRESULT STDMETHODCALLTYPE SendCameraProperty(REFGUID set, ULONG id, ULONG flags, void* payload,
                                                       ULONG payload_length, void* data, ULONG data_length,
                                                       ULONG* written) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateSyncEvent(REFGUID set, ULONG id, ULONG flags, HANDLE event,
                                                    IMFCameraSyncObject** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateSyncSemaphore(REFGUID set, ULONG id, ULONG flags, HANDLE semaphore,
                                                        LONG adjustment, IMFCameraSyncObject** object) = 0;
  // This Shutdown returns an HRESULT, unlike the one on IMFCameraSyncObject, and it is the last
  // slot declared.
  virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
};
// The `__CRT_UUID_DECL` identifier and the IID constant spell the same value twice, so a change to
// one must be made to the other.
__CRT_UUID_DECL(IMFVirtualCamera, 0x1C08A864, 0xEF6C, 0x4C75, 0xAF, 0x59, 0x5F, 0x2D, 0x68, 0xDA, 0x95, 0x63)
inline constexpr IID IID_IMFVirtualCamera{0x1C08A864, 0xEF6C, 0x4C75, {0xAF, 0x59, 0x5F, 0x2D, 0x68, 0xDA, 0x95, 0x63}};

// mfidl.h (Windows 10 1703 and later): streams with a state, and sample allocators.

struct IMFMediaStream2 : public IMFMediaStream {
  // These two slots come after all of IMFMediaStream's, so an IMFMediaStream2 pointer can also be
  // used as an IMFMediaStream.
  virtual HRESULT STDMETHODCALLTYPE SetStreamState(MF_STREAM_STATE state) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamState(MF_STREAM_STATE* state) = 0;
};
__CRT_UUID_DECL(IMFMediaStream2, 0xC5BC37D6, 0x75C7, 0x46A1, 0xA1, 0x32, 0x81, 0xB5, 0xF7, 0x23, 0xC2, 0x0F)
inline constexpr IID IID_IMFMediaStream2{0xC5BC37D6, 0x75C7, 0x46A1, {0xA1, 0x32, 0x81, 0xB5, 0xF7, 0x23, 0xC2, 0x0F}};

// The values are written out because they cross the interface as plain numbers and must equal the
// SDK's.
enum MFSampleAllocatorUsage {
  MFSampleAllocatorUsage_UsesProvidedAllocator = 0,
  MFSampleAllocatorUsage_UsesCustomAllocator = 1,
  MFSampleAllocatorUsage_DoesNotAllocate = 2,
};

// Both methods take an output stream index. `GetAllocatorUsage` writes back an input stream index
// and a usage value through its pointers.
struct IMFSampleAllocatorControl : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetDefaultAllocator(DWORD output_stream, IUnknown* allocator) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAllocatorUsage(DWORD output_stream, DWORD* input_stream,
                                                      MFSampleAllocatorUsage* usage) = 0;
};
__CRT_UUID_DECL(IMFSampleAllocatorControl, 0xDA62B958, 0x3A38, 0x4A97, 0xBD, 0x27, 0x14, 0x9C, 0x64, 0x0C, 0x07, 0x71)
inline constexpr IID IID_IMFSampleAllocatorControl{
    0xDA62B958, 0x3A38, 0x4A97, {0xBD, 0x27, 0x14, 0x9C, 0x64, 0x0C, 0x07, 0x71}};

// Capture-device stream attributes (mfidl.h).
inline constexpr GUID MF_DEVICESTREAM_STREAM_CATEGORY{
    0x2939E7B8, 0xA62E, 0x4579, {0xB6, 0x74, 0xD4, 0x07, 0x3D, 0xFA, 0xBB, 0xBA}};
// Each key is an inline constexpr variable, so every translation unit sees the same constant and
// none depends on the definitions produced in guids.cpp.
inline constexpr GUID MF_DEVICESTREAM_STREAM_ID{
    0x11BD5120, 0xD124, 0x446B, {0x88, 0xE6, 0x17, 0x06, 0x02, 0x57, 0xFF, 0xF9}};
inline constexpr GUID MF_DEVICESTREAM_FRAMESERVER_SHARED{
    0x1CB378E9, 0xB279, 0x41D4, {0xAF, 0x97, 0x34, 0xA2, 0x43, 0xE6, 0x83, 0x20}};
inline constexpr GUID MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES{
    0x17145FD1, 0x1B2B, 0x423C, {0x80, 0x01, 0x2B, 0x68, 0x33, 0xED, 0x35, 0x88}};
inline constexpr UINT32 MFFrameSourceTypes_Color = 1;
inline constexpr DWORD MFMEDIASOURCE_DOES_NOT_USE_NETWORK = 0x80;

// The decoders' classes (wmcodecdsp.h has the H.264 one only as CLSID_CMSH264DecoderMFT).
inline constexpr CLSID CLSID_MSH264DecoderMFT{0x62CE7E72, 0x4C71, 0x4D20, {0xB1, 0x5D, 0x45, 0x28, 0x31, 0xA8, 0x7D, 0x9D}};
inline constexpr CLSID CLSID_MSH265DecoderMFT{0x420A51A3, 0xD605, 0x430C, {0xB4, 0xFC, 0x45, 0x27, 0x4F, 0xA6, 0xC5, 0x62}};

// strmif.h declares ICodecAPI without the identifier that __uuidof finds.
__CRT_UUID_DECL(ICodecAPI, 0x901DB4C7, 0x31CE, 0x41A2, 0x85, 0xDC, 0x8F, 0xA0, 0xBF, 0x41, 0xB8, 0xDA)

// mftransform.h: messages mingw's MFT_MESSAGE_TYPE lacks.
inline constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_DROP_SAMPLES = static_cast<MFT_MESSAGE_TYPE>(3);
// Casting an integer to the enum yields a value of type MFT_MESSAGE_TYPE, so these pass wherever
// that type is expected even though the enumeration has no such enumerators.
inline constexpr MFT_MESSAGE_TYPE MFT_MESSAGE_COMMAND_TICK = static_cast<MFT_MESSAGE_TYPE>(4);

// weakreference.h and the agile references of combaseapi.h (RoGetAgileReference is looked up
// at run time: com::RoGetAgileReference, windows/server.h).
struct IWeakReference : public IUnknown {
  // The resolved object is returned as IInspectable whatever `iid` asks for, as in the Linux
  // declaration.
  virtual HRESULT STDMETHODCALLTYPE Resolve(REFIID iid, IInspectable** object) = 0;
};
// Both identifiers here match the values in the Linux declarations of platform/com/server.h, so
// code naming `IID_IWeakReference` or `IID_IWeakReferenceSource` gets the same GUID on either
// platform.
__CRT_UUID_DECL(IWeakReference, 0x00000037, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
inline constexpr IID IID_IWeakReference{0x00000037, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IWeakReferenceSource : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetWeakReference(IWeakReference** reference) = 0;
};
__CRT_UUID_DECL(IWeakReferenceSource, 0x00000038, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
inline constexpr IID IID_IWeakReferenceSource{
    0x00000038, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// This is an unscoped enum with no fixed underlying type, whereas the Linux one is fixed to
// `uint32_t`. The two enumerators have the same values, and the function pointer type in
// windows/com.cpp takes this enum.
enum AgileReferenceOptions { AGILEREFERENCE_DEFAULT = 0, AGILEREFERENCE_DELAYEDMARSHAL = 1 };

// The user-mode IKsControl of ksproxy.h (mingw's ks.h declares a kernel one only); this is what a
// media source implements.
struct IKsControl : public IUnknown {
  // Each method takes a request block with its length and a data buffer with its length, and
  // reports through `bytes_returned` how much of the buffer was used.
  virtual HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY property, ULONG property_length, LPVOID data,
                                               ULONG data_length, ULONG* bytes_returned) = 0;
  virtual HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD method, ULONG method_length, LPVOID data, ULONG data_length,
                                             ULONG* bytes_returned) = 0;
  virtual HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT event, ULONG event_length, LPVOID data, ULONG data_length,
                                            ULONG* bytes_returned) = 0;
};
__CRT_UUID_DECL(IKsControl, 0x28F54685, 0x06FD, 0x11D2, 0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96)

// audioclientactivationparams.h
enum AUDIOCLIENT_ACTIVATION_TYPE {
  // The values are explicit so they equal the numbers the system reads from the activation
  // parameters.
  AUDIOCLIENT_ACTIVATION_TYPE_DEFAULT = 0,
  AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK = 1,
};
enum PROCESS_LOOPBACK_MODE {
  PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE = 0,
  PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE = 1,
};
// The process id and the include-or-exclude mode together pick which process tree's audio is
// captured.
struct AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS {
  DWORD TargetProcessId;
  PROCESS_LOOPBACK_MODE ProcessLoopbackMode;
};
// The anonymous union has only one member. `ActivationType` tells whether `ProcessLoopbackParams`
// holds anything meaningful.
struct AUDIOCLIENT_ACTIVATION_PARAMS {
  AUDIOCLIENT_ACTIVATION_TYPE ActivationType;
  union {
    AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS ProcessLoopbackParams;
  };
};

// ---------------------------------------------------------------------------------------
// The SDK's macros that the system names qualified, as constants of the same value and type
// (and the REF* names as the same types).

namespace tovra_sdk_capture {
// Each `_value` constant is initialised while its name is still a macro, so it captures the
// macro's expansion. `auto` keeps the macro's own type, such as a cast to HRESULT or a plain
// integer. The `#undef` lines below then free the name, and the global constants after them take
// it back. For example, `S_OK_value` captures S_OK, `#undef S_OK` removes the macro, and `S_OK`
// becomes a constant equal to `S_OK_value`. The order matters: if the macro were still defined,
// the later declaration would expand into nonsense.
inline constexpr auto AUDCLNT_E_ALREADY_INITIALIZED_value = AUDCLNT_E_ALREADY_INITIALIZED;
inline constexpr auto AUDCLNT_E_BUFFER_TOO_LARGE_value = AUDCLNT_E_BUFFER_TOO_LARGE;
inline constexpr auto AUDCLNT_E_DEVICE_INVALIDATED_value = AUDCLNT_E_DEVICE_INVALIDATED;
inline constexpr auto AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED_value = AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
inline constexpr auto AUDCLNT_E_EVENTHANDLE_NOT_SET_value = AUDCLNT_E_EVENTHANDLE_NOT_SET;
inline constexpr auto AUDCLNT_E_INVALID_SIZE_value = AUDCLNT_E_INVALID_SIZE;
inline constexpr auto AUDCLNT_E_NOT_INITIALIZED_value = AUDCLNT_E_NOT_INITIALIZED;
inline constexpr auto AUDCLNT_E_NOT_STOPPED_value = AUDCLNT_E_NOT_STOPPED;
inline constexpr auto AUDCLNT_E_OUT_OF_ORDER_value = AUDCLNT_E_OUT_OF_ORDER;
inline constexpr auto AUDCLNT_E_SERVICE_NOT_RUNNING_value = AUDCLNT_E_SERVICE_NOT_RUNNING;
inline constexpr auto AUDCLNT_E_UNSUPPORTED_FORMAT_value = AUDCLNT_E_UNSUPPORTED_FORMAT;
inline constexpr auto AUDCLNT_E_WRONG_ENDPOINT_TYPE_value = AUDCLNT_E_WRONG_ENDPOINT_TYPE;
inline constexpr auto AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM_value = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
inline constexpr auto AUDCLNT_STREAMFLAGS_EVENTCALLBACK_value = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
inline constexpr auto AUDCLNT_STREAMFLAGS_LOOPBACK_value = AUDCLNT_STREAMFLAGS_LOOPBACK;
inline constexpr auto AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY_value = AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
inline constexpr auto AUDCLNT_S_BUFFER_EMPTY_value = AUDCLNT_S_BUFFER_EMPTY;
inline constexpr auto CLASS_E_CLASSNOTAVAILABLE_value = CLASS_E_CLASSNOTAVAILABLE;
inline constexpr auto CLASS_E_NOAGGREGATION_value = CLASS_E_NOAGGREGATION;
inline constexpr auto CLSCTX_ALL_value = CLSCTX_ALL;
// This key is spelled out as a literal GUID rather than taken from a macro, and is given the GUID
// type explicitly.
inline constexpr GUID CODECAPI_AVLowLatencyMode_value{0x9C27891A, 0xED7A, 0x40E1, {0x88, 0xE8, 0xB2, 0x27, 0x27, 0xA0, 0x24, 0xEE}};
inline constexpr auto CO_E_NOTINITIALIZED_value = CO_E_NOTINITIALIZED;
inline constexpr auto D3D11_SDK_VERSION_value = D3D11_SDK_VERSION;
inline constexpr auto DXGI_ERROR_ACCESS_DENIED_value = DXGI_ERROR_ACCESS_DENIED;
inline constexpr auto DXGI_ERROR_DEVICE_REMOVED_value = DXGI_ERROR_DEVICE_REMOVED;
inline constexpr auto DXGI_ERROR_INVALID_CALL_value = DXGI_ERROR_INVALID_CALL;
inline constexpr auto DXGI_ERROR_NAME_ALREADY_EXISTS_value = DXGI_ERROR_NAME_ALREADY_EXISTS;
inline constexpr auto DXGI_ERROR_NOT_FOUND_value = DXGI_ERROR_NOT_FOUND;
inline constexpr auto DXGI_ERROR_UNSUPPORTED_value = DXGI_ERROR_UNSUPPORTED;
inline constexpr auto DXGI_ERROR_WAS_STILL_DRAWING_value = DXGI_ERROR_WAS_STILL_DRAWING;
inline constexpr auto DXGI_SHARED_RESOURCE_READ_value = DXGI_SHARED_RESOURCE_READ;
inline constexpr auto DXGI_SHARED_RESOURCE_WRITE_value = DXGI_SHARED_RESOURCE_WRITE;
inline constexpr auto ERROR_FILE_NOT_FOUND_value = ERROR_FILE_NOT_FOUND;
inline constexpr auto ERROR_INVALID_PARAMETER_value = ERROR_INVALID_PARAMETER;
inline constexpr auto ERROR_NOT_FOUND_value = ERROR_NOT_FOUND;
inline constexpr auto ERROR_SET_NOT_FOUND_value = ERROR_SET_NOT_FOUND;
inline constexpr auto E_ACCESSDENIED_value = E_ACCESSDENIED;
inline constexpr auto E_FAIL_value = E_FAIL;
inline constexpr auto E_HANDLE_value = E_HANDLE;
inline constexpr auto E_INVALIDARG_value = E_INVALIDARG;
inline constexpr auto E_NOINTERFACE_value = E_NOINTERFACE;
// The literal has to equal what HRESULT_FROM_WIN32 gives for the same Win32 error, because code
// may compare the two.
inline constexpr HRESULT E_NOTFOUND_value = static_cast<HRESULT>(0x80070490);  // HRESULT_FROM_WIN32 is no constant expression
inline constexpr auto E_NOTIMPL_value = E_NOTIMPL;
inline constexpr auto E_OUTOFMEMORY_value = E_OUTOFMEMORY;
inline constexpr auto E_POINTER_value = E_POINTER;
inline constexpr auto E_UNEXPECTED_value = E_UNEXPECTED;
inline constexpr auto FALSE_value = FALSE;
inline constexpr GUID GUID_NULL_value{};
inline constexpr auto INFINITE_value = INFINITE;
// Only `const`, not `constexpr`: the SDK's value is a cast of an integer to a pointer, which a
// constant expression cannot contain. It is therefore initialised at load time.
inline const HANDLE INVALID_HANDLE_VALUE_value = INVALID_HANDLE_VALUE;
inline constexpr auto MFSTARTUP_FULL_value = MFSTARTUP_FULL;
inline constexpr auto MFSTARTUP_LITE_value = MFSTARTUP_LITE;
inline constexpr auto MF_EVENT_FLAG_NO_WAIT_value = MF_EVENT_FLAG_NO_WAIT;
inline constexpr auto MF_E_ATTRIBUTENOTFOUND_value = MF_E_ATTRIBUTENOTFOUND;
inline constexpr auto MF_E_BAD_STARTUP_VERSION_value = MF_E_BAD_STARTUP_VERSION;
inline constexpr auto MF_E_BUFFERTOOSMALL_value = MF_E_BUFFERTOOSMALL;
inline constexpr auto MF_E_DXGI_DEVICE_NOT_INITIALIZED_value = MF_E_DXGI_DEVICE_NOT_INITIALIZED;
inline constexpr auto MF_E_DXGI_NEW_VIDEO_DEVICE_value = MF_E_DXGI_NEW_VIDEO_DEVICE;
inline constexpr auto MF_E_DXGI_VIDEO_DEVICE_LOCKED_value = MF_E_DXGI_VIDEO_DEVICE_LOCKED;
inline constexpr auto MF_E_INVALIDINDEX_value = MF_E_INVALIDINDEX;
inline constexpr auto MF_E_INVALIDMEDIATYPE_value = MF_E_INVALIDMEDIATYPE;
inline constexpr auto MF_E_INVALIDREQUEST_value = MF_E_INVALIDREQUEST;
inline constexpr auto MF_E_INVALIDSTREAMNUMBER_value = MF_E_INVALIDSTREAMNUMBER;
inline constexpr auto MF_E_INVALIDTYPE_value = MF_E_INVALIDTYPE;
inline constexpr auto MF_E_INVALID_STATE_TRANSITION_value = MF_E_INVALID_STATE_TRANSITION;
inline constexpr auto MF_E_INVALID_STREAM_DATA_value = MF_E_INVALID_STREAM_DATA;
inline constexpr auto MF_E_MEDIA_SOURCE_WRONGSTATE_value = MF_E_MEDIA_SOURCE_WRONGSTATE;
inline constexpr auto MF_E_NOTACCEPTING_value = MF_E_NOTACCEPTING;
inline constexpr auto MF_E_NOT_INITIALIZED_value = MF_E_NOT_INITIALIZED;
inline constexpr auto MF_E_NO_EVENTS_AVAILABLE_value = MF_E_NO_EVENTS_AVAILABLE;
inline constexpr auto MF_E_NO_MORE_TYPES_value = MF_E_NO_MORE_TYPES;
inline constexpr auto MF_E_NO_SAMPLE_DURATION_value = MF_E_NO_SAMPLE_DURATION;
inline constexpr auto MF_E_NO_SAMPLE_TIMESTAMP_value = MF_E_NO_SAMPLE_TIMESTAMP;
inline constexpr auto MF_E_PLATFORM_NOT_INITIALIZED_value = MF_E_PLATFORM_NOT_INITIALIZED;
inline constexpr auto MF_E_SAMPLEALLOCATOR_EMPTY_value = MF_E_SAMPLEALLOCATOR_EMPTY;
inline constexpr auto MF_E_SHUTDOWN_value = MF_E_SHUTDOWN;
inline constexpr auto MF_E_SINK_NO_SAMPLES_PROCESSED_value = MF_E_SINK_NO_SAMPLES_PROCESSED;
inline constexpr auto MF_E_TOPO_CODEC_NOT_FOUND_value = MF_E_TOPO_CODEC_NOT_FOUND;
inline constexpr auto MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING_value = MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
inline constexpr auto MF_E_TRANSFORM_NEED_MORE_INPUT_value = MF_E_TRANSFORM_NEED_MORE_INPUT;
inline constexpr auto MF_E_TRANSFORM_STREAM_CHANGE_value = MF_E_TRANSFORM_STREAM_CHANGE;
inline constexpr auto MF_E_TRANSFORM_TYPE_NOT_SET_value = MF_E_TRANSFORM_TYPE_NOT_SET;
inline constexpr auto MF_E_UNSUPPORTED_SERVICE_value = MF_E_UNSUPPORTED_SERVICE;
inline constexpr auto MF_E_UNSUPPORTED_TIME_FORMAT_value = MF_E_UNSUPPORTED_TIME_FORMAT;
// Passed to the Media Foundation startup call, so it must keep the SDK's exact value and type.
inline constexpr auto MF_VERSION_value = MF_VERSION;
inline constexpr GUID PINNAME_VIDEO_CAPTURE_value{0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
inline constexpr auto REGDB_E_CLASSNOTREG_value = REGDB_E_CLASSNOTREG;
inline constexpr auto RPC_E_CHANGED_MODE_value = RPC_E_CHANGED_MODE;
inline constexpr auto S_FALSE_value = S_FALSE;
inline constexpr auto S_OK_value = S_OK;
inline constexpr auto TRUE_value = TRUE;
inline constexpr auto VARIANT_FALSE_value = VARIANT_FALSE;
inline constexpr auto VARIANT_TRUE_value = VARIANT_TRUE;
inline constexpr auto WAIT_ABANDONED_value = WAIT_ABANDONED;
inline constexpr auto WAIT_FAILED_value = WAIT_FAILED;
inline constexpr auto WAIT_OBJECT_0_value = WAIT_OBJECT_0;
inline constexpr auto WAIT_TIMEOUT_value = WAIT_TIMEOUT;
inline constexpr auto WAVE_FORMAT_PCM_value = WAVE_FORMAT_PCM;
// Captured like the rest, but its undefine and redefinition come at the very end of the file,
// together with SDDL_REVISION.
inline constexpr auto SDDL_REVISION_1_value = SDDL_REVISION_1;
}  // namespace tovra_sdk_capture
using tovra_sdk_REFIID = REFIID;
using tovra_sdk_REFGUID = REFGUID;
using tovra_sdk_REFCLSID = REFCLSID;
using tovra_sdk_REFPROPVARIANT = REFPROPVARIANT;
#undef AUDCLNT_E_ALREADY_INITIALIZED
#undef AUDCLNT_E_BUFFER_TOO_LARGE
#undef AUDCLNT_E_DEVICE_INVALIDATED
#undef AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED
#undef AUDCLNT_E_EVENTHANDLE_NOT_SET
#undef AUDCLNT_E_INVALID_SIZE
#undef AUDCLNT_E_NOT_INITIALIZED
#undef AUDCLNT_E_NOT_STOPPED
#undef AUDCLNT_E_OUT_OF_ORDER
#undef AUDCLNT_E_SERVICE_NOT_RUNNING
#undef AUDCLNT_E_UNSUPPORTED_FORMAT
#undef AUDCLNT_E_WRONG_ENDPOINT_TYPE
#undef AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM
#undef AUDCLNT_STREAMFLAGS_EVENTCALLBACK
#undef AUDCLNT_STREAMFLAGS_LOOPBACK
#undef AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY
#undef AUDCLNT_S_BUFFER_EMPTY
#undef CLASS_E_CLASSNOTAVAILABLE
#undef CLASS_E_NOAGGREGATION
#undef CLSCTX_ALL
#undef CODECAPI_AVLowLatencyMode
#undef CO_E_NOTINITIALIZED
#undef D3D11_SDK_VERSION
#undef DXGI_ERROR_ACCESS_DENIED
#undef DXGI_ERROR_DEVICE_REMOVED
#undef DXGI_ERROR_INVALID_CALL
#undef DXGI_ERROR_NAME_ALREADY_EXISTS
#undef DXGI_ERROR_NOT_FOUND
#undef DXGI_ERROR_UNSUPPORTED
#undef DXGI_ERROR_WAS_STILL_DRAWING
#undef DXGI_SHARED_RESOURCE_READ
#undef DXGI_SHARED_RESOURCE_WRITE
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_INVALID_PARAMETER
#undef ERROR_NOT_FOUND
#undef ERROR_SET_NOT_FOUND
#undef E_ACCESSDENIED
#undef E_FAIL
#undef E_HANDLE
#undef E_INVALIDARG
#undef E_NOINTERFACE
#undef E_NOTFOUND
#undef E_NOTIMPL
#undef E_OUTOFMEMORY
#undef E_POINTER
#undef E_UNEXPECTED
#undef FALSE
#undef GUID_NULL
#undef INFINITE
#undef INVALID_HANDLE_VALUE
#undef MFSTARTUP_FULL
#undef MFSTARTUP_LITE
#undef MF_EVENT_FLAG_NO_WAIT
#undef MF_E_ATTRIBUTENOTFOUND
#undef MF_E_BAD_STARTUP_VERSION
#undef MF_E_BUFFERTOOSMALL
#undef MF_E_DXGI_DEVICE_NOT_INITIALIZED
#undef MF_E_DXGI_NEW_VIDEO_DEVICE
#undef MF_E_DXGI_VIDEO_DEVICE_LOCKED
#undef MF_E_INVALIDINDEX
#undef MF_E_INVALIDMEDIATYPE
#undef MF_E_INVALIDREQUEST
#undef MF_E_INVALIDSTREAMNUMBER
#undef MF_E_INVALIDTYPE
#undef MF_E_INVALID_STATE_TRANSITION
#undef MF_E_INVALID_STREAM_DATA
#undef MF_E_MEDIA_SOURCE_WRONGSTATE
#undef MF_E_NOTACCEPTING
#undef MF_E_NOT_INITIALIZED
#undef MF_E_NO_EVENTS_AVAILABLE
#undef MF_E_NO_MORE_TYPES
#undef MF_E_NO_SAMPLE_DURATION
#undef MF_E_NO_SAMPLE_TIMESTAMP
#undef MF_E_PLATFORM_NOT_INITIALIZED
#undef MF_E_SAMPLEALLOCATOR_EMPTY
#undef MF_E_SHUTDOWN
#undef MF_E_SINK_NO_SAMPLES_PROCESSED
#undef MF_E_TOPO_CODEC_NOT_FOUND
#undef MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING
#undef MF_E_TRANSFORM_NEED_MORE_INPUT
#undef MF_E_TRANSFORM_STREAM_CHANGE
#undef MF_E_TRANSFORM_TYPE_NOT_SET
#undef MF_E_UNSUPPORTED_SERVICE
#undef MF_E_UNSUPPORTED_TIME_FORMAT
#undef MF_VERSION
#undef PINNAME_VIDEO_CAPTURE
#undef REFCLSID
#undef REFGUID
#undef REFIID
#undef REFPROPVARIANT
#undef REGDB_E_CLASSNOTREG
#undef RPC_E_CHANGED_MODE
#undef S_FALSE
#undef S_OK
#undef TRUE
#undef VARIANT_FALSE
#undef VARIANT_TRUE
#undef WAIT_ABANDONED
#undef WAIT_FAILED
#undef WAIT_OBJECT_0
#undef WAIT_TIMEOUT
#undef WAVE_FORMAT_PCM
// With the macros gone, each name returns as a global constant of the same value and type. The
// REF* names come back as type aliases through the `tovra_sdk_` aliases, which were taken while
// REFIID and the others still expanded to reference types. A later `#ifdef` on any of these names
// now sees it undefined, even though the name still works in expressions and in `using ::S_OK`
// (windows/com.h).
inline constexpr auto AUDCLNT_E_ALREADY_INITIALIZED = tovra_sdk_capture::AUDCLNT_E_ALREADY_INITIALIZED_value;
inline constexpr auto AUDCLNT_E_BUFFER_TOO_LARGE = tovra_sdk_capture::AUDCLNT_E_BUFFER_TOO_LARGE_value;
inline constexpr auto AUDCLNT_E_DEVICE_INVALIDATED = tovra_sdk_capture::AUDCLNT_E_DEVICE_INVALIDATED_value;
inline constexpr auto AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = tovra_sdk_capture::AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED_value;
inline constexpr auto AUDCLNT_E_EVENTHANDLE_NOT_SET = tovra_sdk_capture::AUDCLNT_E_EVENTHANDLE_NOT_SET_value;
inline constexpr auto AUDCLNT_E_INVALID_SIZE = tovra_sdk_capture::AUDCLNT_E_INVALID_SIZE_value;
inline constexpr auto AUDCLNT_E_NOT_INITIALIZED = tovra_sdk_capture::AUDCLNT_E_NOT_INITIALIZED_value;
inline constexpr auto AUDCLNT_E_NOT_STOPPED = tovra_sdk_capture::AUDCLNT_E_NOT_STOPPED_value;
inline constexpr auto AUDCLNT_E_OUT_OF_ORDER = tovra_sdk_capture::AUDCLNT_E_OUT_OF_ORDER_value;
inline constexpr auto AUDCLNT_E_SERVICE_NOT_RUNNING = tovra_sdk_capture::AUDCLNT_E_SERVICE_NOT_RUNNING_value;
inline constexpr auto AUDCLNT_E_UNSUPPORTED_FORMAT = tovra_sdk_capture::AUDCLNT_E_UNSUPPORTED_FORMAT_value;
inline constexpr auto AUDCLNT_E_WRONG_ENDPOINT_TYPE = tovra_sdk_capture::AUDCLNT_E_WRONG_ENDPOINT_TYPE_value;
inline constexpr auto AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = tovra_sdk_capture::AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM_value;
inline constexpr auto AUDCLNT_STREAMFLAGS_EVENTCALLBACK = tovra_sdk_capture::AUDCLNT_STREAMFLAGS_EVENTCALLBACK_value;
inline constexpr auto AUDCLNT_STREAMFLAGS_LOOPBACK = tovra_sdk_capture::AUDCLNT_STREAMFLAGS_LOOPBACK_value;
inline constexpr auto AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = tovra_sdk_capture::AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY_value;
inline constexpr auto AUDCLNT_S_BUFFER_EMPTY = tovra_sdk_capture::AUDCLNT_S_BUFFER_EMPTY_value;
inline constexpr auto CLASS_E_CLASSNOTAVAILABLE = tovra_sdk_capture::CLASS_E_CLASSNOTAVAILABLE_value;
inline constexpr auto CLASS_E_NOAGGREGATION = tovra_sdk_capture::CLASS_E_NOAGGREGATION_value;
inline constexpr auto CLSCTX_ALL = tovra_sdk_capture::CLSCTX_ALL_value;
// A GUID constant like the others, but declared with its type rather than `auto`.
inline constexpr GUID CODECAPI_AVLowLatencyMode = tovra_sdk_capture::CODECAPI_AVLowLatencyMode_value;
inline constexpr auto CO_E_NOTINITIALIZED = tovra_sdk_capture::CO_E_NOTINITIALIZED_value;
inline constexpr auto D3D11_SDK_VERSION = tovra_sdk_capture::D3D11_SDK_VERSION_value;
inline constexpr auto DXGI_ERROR_ACCESS_DENIED = tovra_sdk_capture::DXGI_ERROR_ACCESS_DENIED_value;
inline constexpr auto DXGI_ERROR_DEVICE_REMOVED = tovra_sdk_capture::DXGI_ERROR_DEVICE_REMOVED_value;
inline constexpr auto DXGI_ERROR_INVALID_CALL = tovra_sdk_capture::DXGI_ERROR_INVALID_CALL_value;
inline constexpr auto DXGI_ERROR_NAME_ALREADY_EXISTS = tovra_sdk_capture::DXGI_ERROR_NAME_ALREADY_EXISTS_value;
inline constexpr auto DXGI_ERROR_NOT_FOUND = tovra_sdk_capture::DXGI_ERROR_NOT_FOUND_value;
inline constexpr auto DXGI_ERROR_UNSUPPORTED = tovra_sdk_capture::DXGI_ERROR_UNSUPPORTED_value;
inline constexpr auto DXGI_ERROR_WAS_STILL_DRAWING = tovra_sdk_capture::DXGI_ERROR_WAS_STILL_DRAWING_value;
inline constexpr auto DXGI_SHARED_RESOURCE_READ = tovra_sdk_capture::DXGI_SHARED_RESOURCE_READ_value;
inline constexpr auto DXGI_SHARED_RESOURCE_WRITE = tovra_sdk_capture::DXGI_SHARED_RESOURCE_WRITE_value;
inline constexpr auto ERROR_FILE_NOT_FOUND = tovra_sdk_capture::ERROR_FILE_NOT_FOUND_value;
inline constexpr auto ERROR_INVALID_PARAMETER = tovra_sdk_capture::ERROR_INVALID_PARAMETER_value;
inline constexpr auto ERROR_NOT_FOUND = tovra_sdk_capture::ERROR_NOT_FOUND_value;
inline constexpr auto ERROR_SET_NOT_FOUND = tovra_sdk_capture::ERROR_SET_NOT_FOUND_value;
inline constexpr auto E_ACCESSDENIED = tovra_sdk_capture::E_ACCESSDENIED_value;
inline constexpr auto E_FAIL = tovra_sdk_capture::E_FAIL_value;
inline constexpr auto E_HANDLE = tovra_sdk_capture::E_HANDLE_value;
inline constexpr auto E_INVALIDARG = tovra_sdk_capture::E_INVALIDARG_value;
inline constexpr auto E_NOINTERFACE = tovra_sdk_capture::E_NOINTERFACE_value;
// Its value comes from the literal in `E_NOTFOUND_value`. The `#undef` above removes any macro of
// that name.
inline constexpr auto E_NOTFOUND = tovra_sdk_capture::E_NOTFOUND_value;
inline constexpr auto E_NOTIMPL = tovra_sdk_capture::E_NOTIMPL_value;
inline constexpr auto E_OUTOFMEMORY = tovra_sdk_capture::E_OUTOFMEMORY_value;
inline constexpr auto E_POINTER = tovra_sdk_capture::E_POINTER_value;
inline constexpr auto E_UNEXPECTED = tovra_sdk_capture::E_UNEXPECTED_value;
inline constexpr auto FALSE = tovra_sdk_capture::FALSE_value;
// The other constant here initialised from a literal in the namespace rather than from the SDK's
// macro.
inline constexpr GUID GUID_NULL = tovra_sdk_capture::GUID_NULL_value;
inline constexpr auto INFINITE = tovra_sdk_capture::INFINITE_value;
// Not constexpr, for the same reason as its captured value. It cannot be used where a constant
// expression is required, such as a `case` label or a template argument.
inline const HANDLE INVALID_HANDLE_VALUE = tovra_sdk_capture::INVALID_HANDLE_VALUE_value;
inline constexpr auto MFSTARTUP_FULL = tovra_sdk_capture::MFSTARTUP_FULL_value;
inline constexpr auto MFSTARTUP_LITE = tovra_sdk_capture::MFSTARTUP_LITE_value;
inline constexpr auto MF_EVENT_FLAG_NO_WAIT = tovra_sdk_capture::MF_EVENT_FLAG_NO_WAIT_value;
inline constexpr auto MF_E_ATTRIBUTENOTFOUND = tovra_sdk_capture::MF_E_ATTRIBUTENOTFOUND_value;
inline constexpr auto MF_E_BAD_STARTUP_VERSION = tovra_sdk_capture::MF_E_BAD_STARTUP_VERSION_value;
inline constexpr auto MF_E_BUFFERTOOSMALL = tovra_sdk_capture::MF_E_BUFFERTOOSMALL_value;
inline constexpr auto MF_E_DXGI_DEVICE_NOT_INITIALIZED = tovra_sdk_capture::MF_E_DXGI_DEVICE_NOT_INITIALIZED_value;
inline constexpr auto MF_E_DXGI_NEW_VIDEO_DEVICE = tovra_sdk_capture::MF_E_DXGI_NEW_VIDEO_DEVICE_value;
inline constexpr auto MF_E_DXGI_VIDEO_DEVICE_LOCKED = tovra_sdk_capture::MF_E_DXGI_VIDEO_DEVICE_LOCKED_value;
inline constexpr auto MF_E_INVALIDINDEX = tovra_sdk_capture::MF_E_INVALIDINDEX_value;
inline constexpr auto MF_E_INVALIDMEDIATYPE = tovra_sdk_capture::MF_E_INVALIDMEDIATYPE_value;
inline constexpr auto MF_E_INVALIDREQUEST = tovra_sdk_capture::MF_E_INVALIDREQUEST_value;
inline constexpr auto MF_E_INVALIDSTREAMNUMBER = tovra_sdk_capture::MF_E_INVALIDSTREAMNUMBER_value;
inline constexpr auto MF_E_INVALIDTYPE = tovra_sdk_capture::MF_E_INVALIDTYPE_value;
inline constexpr auto MF_E_INVALID_STATE_TRANSITION = tovra_sdk_capture::MF_E_INVALID_STATE_TRANSITION_value;
inline constexpr auto MF_E_INVALID_STREAM_DATA = tovra_sdk_capture::MF_E_INVALID_STREAM_DATA_value;
inline constexpr auto MF_E_MEDIA_SOURCE_WRONGSTATE = tovra_sdk_capture::MF_E_MEDIA_SOURCE_WRONGSTATE_value;
inline constexpr auto MF_E_NOTACCEPTING = tovra_sdk_capture::MF_E_NOTACCEPTING_value;
inline constexpr auto MF_E_NOT_INITIALIZED = tovra_sdk_capture::MF_E_NOT_INITIALIZED_value;
inline constexpr auto MF_E_NO_EVENTS_AVAILABLE = tovra_sdk_capture::MF_E_NO_EVENTS_AVAILABLE_value;
inline constexpr auto MF_E_NO_MORE_TYPES = tovra_sdk_capture::MF_E_NO_MORE_TYPES_value;
inline constexpr auto MF_E_NO_SAMPLE_DURATION = tovra_sdk_capture::MF_E_NO_SAMPLE_DURATION_value;
inline constexpr auto MF_E_NO_SAMPLE_TIMESTAMP = tovra_sdk_capture::MF_E_NO_SAMPLE_TIMESTAMP_value;
inline constexpr auto MF_E_PLATFORM_NOT_INITIALIZED = tovra_sdk_capture::MF_E_PLATFORM_NOT_INITIALIZED_value;
inline constexpr auto MF_E_SAMPLEALLOCATOR_EMPTY = tovra_sdk_capture::MF_E_SAMPLEALLOCATOR_EMPTY_value;
inline constexpr auto MF_E_SHUTDOWN = tovra_sdk_capture::MF_E_SHUTDOWN_value;
inline constexpr auto MF_E_SINK_NO_SAMPLES_PROCESSED = tovra_sdk_capture::MF_E_SINK_NO_SAMPLES_PROCESSED_value;
inline constexpr auto MF_E_TOPO_CODEC_NOT_FOUND = tovra_sdk_capture::MF_E_TOPO_CODEC_NOT_FOUND_value;
inline constexpr auto MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING = tovra_sdk_capture::MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING_value;
inline constexpr auto MF_E_TRANSFORM_NEED_MORE_INPUT = tovra_sdk_capture::MF_E_TRANSFORM_NEED_MORE_INPUT_value;
inline constexpr auto MF_E_TRANSFORM_STREAM_CHANGE = tovra_sdk_capture::MF_E_TRANSFORM_STREAM_CHANGE_value;
inline constexpr auto MF_E_TRANSFORM_TYPE_NOT_SET = tovra_sdk_capture::MF_E_TRANSFORM_TYPE_NOT_SET_value;
inline constexpr auto MF_E_UNSUPPORTED_SERVICE = tovra_sdk_capture::MF_E_UNSUPPORTED_SERVICE_value;
inline constexpr auto MF_E_UNSUPPORTED_TIME_FORMAT = tovra_sdk_capture::MF_E_UNSUPPORTED_TIME_FORMAT_value;
inline constexpr auto MF_VERSION = tovra_sdk_capture::MF_VERSION_value;
inline constexpr GUID PINNAME_VIDEO_CAPTURE = tovra_sdk_capture::PINNAME_VIDEO_CAPTURE_value;
using REFCLSID = tovra_sdk_REFCLSID;
using REFGUID = tovra_sdk_REFGUID;
using REFIID = tovra_sdk_REFIID;
using REFPROPVARIANT = tovra_sdk_REFPROPVARIANT;
inline constexpr auto REGDB_E_CLASSNOTREG = tovra_sdk_capture::REGDB_E_CLASSNOTREG_value;
inline constexpr auto RPC_E_CHANGED_MODE = tovra_sdk_capture::RPC_E_CHANGED_MODE_value;
inline constexpr auto S_FALSE = tovra_sdk_capture::S_FALSE_value;
inline constexpr auto S_OK = tovra_sdk_capture::S_OK_value;
// TRUE and FALSE keep the macros' type, so `return TRUE;` and comparisons with BOOL behave as
// before.
inline constexpr auto TRUE = tovra_sdk_capture::TRUE_value;
inline constexpr auto VARIANT_FALSE = tovra_sdk_capture::VARIANT_FALSE_value;
// `auto` keeps the SDK's VARIANT_BOOL type for both values, so they can be assigned to
// VARIANT_BOOL fields without a cast.
inline constexpr auto VARIANT_TRUE = tovra_sdk_capture::VARIANT_TRUE_value;
inline constexpr auto WAIT_ABANDONED = tovra_sdk_capture::WAIT_ABANDONED_value;
inline constexpr auto WAIT_FAILED = tovra_sdk_capture::WAIT_FAILED_value;
inline constexpr auto WAIT_OBJECT_0 = tovra_sdk_capture::WAIT_OBJECT_0_value;
inline constexpr auto WAIT_TIMEOUT = tovra_sdk_capture::WAIT_TIMEOUT_value;
inline constexpr auto WAVE_FORMAT_PCM = tovra_sdk_capture::WAVE_FORMAT_PCM_value;
#undef SDDL_REVISION
#undef SDDL_REVISION_1
// SDDL_REVISION is left undefined with no constant in its place; only SDDL_REVISION_1 returns as a
// name.
inline constexpr auto SDDL_REVISION_1 = tovra_sdk_capture::SDDL_REVISION_1_value;
