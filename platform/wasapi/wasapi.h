// WASAPI capture, the performance counter and the event objects around them, as this system
// uses them.
//
// The declarations follow the shape of the platform's interfaces (reference-counted
// interfaces queried by GUID, HRESULT results), so the system's own audio code is written
// once. Behind them:
//   - the performance counter: the monotonic clock at 10 MHz (100-ns ticks);
//   - auto-reset and manual-reset events with bounded waits;
//   - `CoCreateInstance` of the device enumerator, whose default endpoints are PulseAudio's:
//     the default source for capture (the microphone; a sink's monitor does not count as
//     one) and the default sink's monitor for render (captured in loopback). The audio client
//     asks the server for 48 kHz 16-bit stereo and takes the server's conversion; each packet
//     is one fragment of the record stream, stamped on the performance-counter clock from the
//     stream's latency. A scripted endpoint replaces either for tests (`stand_in.h`).
//
// Threads: an audio client and its capture client are used by one thread at a time; events
// and the counter by any thread. COM must be initialised on the calling thread
// (`mf::CoInitializeEx`) before `CoCreateInstance`.
#pragma once

#include <cstdint>

#include "platform/com/com.h"

#if defined(_WIN32)
#include "platform/wasapi/windows/wasapi.h"
#else
namespace wasapi {

using com::BOOL;
using com::ComPtr;
using com::DWORD;
using com::FALSE;
using com::GUID;
using com::HRESULT;
using com::IID;
using com::IUnknown;
using com::REFCLSID;
using com::REFIID;
using com::TRUE;
using BYTE = uint8_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using WORD = uint16_t;
using LONGLONG = int64_t;
using REFERENCE_TIME = int64_t;  // 100-ns units
using LPCWSTR = const char16_t*;

using com::CLASS_E_NOAGGREGATION;
using com::CO_E_NOTINITIALIZED;
using com::E_ACCESSDENIED;
using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::failed;
using com::REGDB_E_CLASSNOTREG;
using com::S_FALSE;
using com::S_OK;
using com::succeeded;

// ---------------------------------------------------------------------------------------
// Result codes

// ERROR_NOT_FOUND as an HRESULT: there is no default endpoint of that kind.
inline constexpr HRESULT E_NOTFOUND = static_cast<HRESULT>(0x80070490);
inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = static_cast<HRESULT>(0x88890001);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x88890002);
inline constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = static_cast<HRESULT>(0x88890003);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = static_cast<HRESULT>(0x88890005);
inline constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = static_cast<HRESULT>(0x88890006);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = static_cast<HRESULT>(0x88890007);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = static_cast<HRESULT>(0x88890008);
inline constexpr HRESULT AUDCLNT_E_INVALID_SIZE = static_cast<HRESULT>(0x88890009);
inline constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x88890010);
inline constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = static_cast<HRESULT>(0x88890011);
inline constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = static_cast<HRESULT>(0x88890014);
inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = static_cast<HRESULT>(0x08890001);

// ---------------------------------------------------------------------------------------
// Performance counter

// Always succeed on the systems the program runs on; non-zero for success.
BOOL QueryPerformanceFrequency(LONGLONG* frequency);
BOOL QueryPerformanceCounter(LONGLONG* counter);

// ---------------------------------------------------------------------------------------
// Events

using HANDLE = struct EventRecord*;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// An unnamed event (names are not supported: null only); null on failure, with the reason in
// `GetLastError`. `security` must be null.
HANDLE CreateEventW(void* security, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// WAIT_OBJECT_0 when signalled (an auto-reset event is reset by the wait), WAIT_TIMEOUT, or
// WAIT_FAILED for an invalid handle.
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);
BOOL CloseHandle(HANDLE event);
// The calling thread's last error code of the calls above.
DWORD GetLastError();

// ---------------------------------------------------------------------------------------
// Devices

inline constexpr GUID CLSID_MMDeviceEnumerator{0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
inline constexpr IID IID_IMMDeviceEnumerator{0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr IID IID_IMMDevice{0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
inline constexpr IID IID_IAudioClient{0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
inline constexpr IID IID_IAudioCaptureClient{0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};

enum : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_ALL = 0x17,
};

enum EDataFlow : uint32_t { eRender = 0, eCapture = 1 };
enum ERole : uint32_t { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

struct PROPVARIANT;

class IMMDevice : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMMDevice;
  // `iid` must be IID_IAudioClient; `params` must be null.
  virtual HRESULT Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) = 0;

 protected:
  ~IMMDevice() = default;
};

class IMMDeviceEnumerator : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMMDeviceEnumerator;
  // E_NOTFOUND when no endpoint of that data flow exists.
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;

 protected:
  ~IMMDeviceEnumerator() = default;
};

// Creates the device enumerator (CLSID_MMDeviceEnumerator); REGDB_E_CLASSNOTREG for other
// classes, CO_E_NOTINITIALIZED without COM on the calling thread.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);

// ---------------------------------------------------------------------------------------
// Audio client

inline constexpr WORD WAVE_FORMAT_PCM = 1;

struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};

enum AUDCLNT_SHAREMODE : uint32_t { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

enum : DWORD {
  AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000,
  AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000,
  AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000,
  AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000,
};

enum : DWORD {
  AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1,
  AUDCLNT_BUFFERFLAGS_SILENT = 0x2,
  AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4,
};

class IAudioCaptureClient : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IAudioCaptureClient;
  // The next packet: its data (null for a silent packet is allowed), its frame count, its
  // flags, its position in frames on the device and the performance-counter time of its
  // first frame (100 ns); `device_position` and `qpc_position` may be null.
  // AUDCLNT_S_BUFFER_EMPTY with 0 frames when no packet waits.
  virtual HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                            UINT64* qpc_position) = 0;
  // `frames` must be the packet's whole frame count or 0.
  virtual HRESULT ReleaseBuffer(UINT32 frames) = 0;
  virtual HRESULT GetNextPacketSize(UINT32* frames) = 0;

 protected:
  ~IAudioCaptureClient() = default;
};

class IAudioClient : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IAudioClient;
  // Shared mode only. With AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM any 16-bit PCM format is
  // taken; AUDCLNT_E_UNSUPPORTED_FORMAT otherwise. A render endpoint is captured only with
  // AUDCLNT_STREAMFLAGS_LOOPBACK, which a capture endpoint refuses
  // (AUDCLNT_E_WRONG_ENDPOINT_TYPE). `session` must be null.
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME buffer_duration,
                             REFERENCE_TIME periodicity, const WAVEFORMATEX* format, const GUID* session) = 0;
  // The event the client signals when a packet is ready (event-driven clients).
  virtual HRESULT SetEventHandle(HANDLE event) = 0;
  // `iid` must be IID_IAudioCaptureClient.
  virtual HRESULT GetService(REFIID iid, void** out) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;

 protected:
  ~IAudioClient() = default;
};

}  // namespace wasapi
#endif

namespace wasapi {

// A short description of a code above (or a COM code), as the system's message table gives it;
// empty for other codes.
const char* error_message(HRESULT hr);

}  // namespace wasapi
