// What platform/wasapi/wasapi.h declares, on Windows: the SDK's own, in namespace wasapi.
#pragma once

#include "platform/com/com.h"
#include "platform/com/windows/server.h"

namespace wasapi {

// What every platform shares (platform/com/com.h).
using com::ComPtr;
using com::failed;
using com::succeeded;

using ::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
using ::AUDCLNT_BUFFERFLAGS_SILENT;
using ::AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR;
using ::AUDCLNT_E_ALREADY_INITIALIZED;
using ::AUDCLNT_E_BUFFER_TOO_LARGE;
using ::AUDCLNT_E_DEVICE_INVALIDATED;
using ::AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
using ::AUDCLNT_E_EVENTHANDLE_NOT_SET;
using ::AUDCLNT_E_INVALID_SIZE;
using ::AUDCLNT_E_NOT_INITIALIZED;
using ::AUDCLNT_E_NOT_STOPPED;
using ::AUDCLNT_E_OUT_OF_ORDER;
using ::AUDCLNT_E_SERVICE_NOT_RUNNING;
using ::AUDCLNT_E_UNSUPPORTED_FORMAT;
using ::AUDCLNT_E_WRONG_ENDPOINT_TYPE;
using ::AUDCLNT_S_BUFFER_EMPTY;
using ::AUDCLNT_SHAREMODE;
using ::AUDCLNT_SHAREMODE_EXCLUSIVE;
using ::AUDCLNT_SHAREMODE_SHARED;
using ::AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
using ::AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
using ::AUDCLNT_STREAMFLAGS_LOOPBACK;
using ::AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
using ::BOOL;
using ::BYTE;
using ::CLASS_E_NOAGGREGATION;
using ::CloseHandle;
using ::CLSCTX_ALL;
using ::CLSCTX_INPROC_SERVER;
using ::CLSID_MMDeviceEnumerator;
using ::CO_E_NOTINITIALIZED;
using ::CoCreateInstance;
using ::CreateEventW;
using ::DWORD;
using ::E_ACCESSDENIED;
using ::E_FAIL;
using ::E_INVALIDARG;
using ::E_NOINTERFACE;
using ::E_NOTFOUND;
using ::E_OUTOFMEMORY;
using ::E_POINTER;
using ::eCapture;
using ::eCommunications;
using ::eConsole;
using ::EDataFlow;
using ::eMultimedia;
using ::eRender;
using ::ERole;
using ::FALSE;
using ::GetLastError;
using ::GUID;
using ::HANDLE;
using ::HRESULT;
using ::IAudioCaptureClient;
using ::IAudioClient;
using ::IID;
using ::IID_IAudioCaptureClient;
using ::IID_IAudioClient;
using ::IID_IMMDevice;
using ::IID_IMMDeviceEnumerator;
using ::IMMDevice;
using ::IMMDeviceEnumerator;
using ::INFINITE;
using ::INVALID_HANDLE_VALUE;
using ::IUnknown;
using ::LONGLONG;
using ::LPCWSTR;
using ::PROPVARIANT;
using ::REFCLSID;
using ::REFERENCE_TIME;
using ::REFIID;
using ::REGDB_E_CLASSNOTREG;
using ::ResetEvent;
using ::S_FALSE;
using ::S_OK;
using ::SetEvent;
using ::TRUE;
using ::UINT32;
using ::UINT64;
using ::WAIT_FAILED;

// The counter as the 64-bit count the product reads (the SDK's LARGE_INTEGER is a union of it).
inline BOOL QueryPerformanceFrequency(LONGLONG* frequency) {
  // The value starts zeroed so QuadPart is defined even if the SDK call leaves it untouched;
  // `frequency` must point to storage, as it is written whether or not the call succeeds.
  LARGE_INTEGER value{};
  // The SDK's BOOL is kept and handed back unchanged, so callers test it exactly as they would the
  // SDK function: nonzero means the count is valid.
  const BOOL ok = ::QueryPerformanceFrequency(&value);
  *frequency = value.QuadPart;
  return ok;
}
// Same shape as the frequency wrapper, so `counter` must not be null. Elapsed seconds are the
// difference of two counts divided by the frequency, e.g. 3,000,000 ticks at 10,000,000 per second
// is 0.3 s.
inline BOOL QueryPerformanceCounter(LONGLONG* counter) {
  LARGE_INTEGER value{};
  // Only the 64-bit QuadPart member of the union is read back, which is the single count the
  // caller wants.
  const BOOL ok = ::QueryPerformanceCounter(&value);
  *counter = value.QuadPart;
  return ok;
}
using ::WAIT_OBJECT_0;
using ::WAIT_TIMEOUT;
using ::WaitForSingleObject;
using ::WAVE_FORMAT_PCM;
using ::WAVEFORMATEX;
using ::WORD;

}  // namespace wasapi
