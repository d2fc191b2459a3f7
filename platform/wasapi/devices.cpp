// The device enumerator and its devices, on PulseAudio's default endpoints.
#include <string>

#include "platform/mf/stand_in.h"
#include "platform/wasapi/hooks.h"
#include "platform/wasapi/internal.h"
#include "platform/wasapi/wasapi.h"

namespace wasapi_impl {
namespace {

// An endpoint for one PulseAudio source. Each successful Activate makes a new audio client for
// that source and the endpoint's flow.
class Device final : public com::Object<wasapi::IMMDevice> {
 public:
  // The PulseAudio source `source`.
  Device(wasapi::EDataFlow flow, std::string source) : flow_(flow), source_(std::move(source)) {}

  // *out is cleared first, so every failure leaves it null. Only IAudioClient is offered, and only
  // without activation parameters. A null client from make_pulse_client is reported as out of
  // memory.
  HRESULT Activate(wasapi::REFIID iid, wasapi::DWORD, wasapi::PROPVARIANT* params, void** out) override {
    if (out == nullptr) return wasapi::E_POINTER;
    *out = nullptr;
    if (iid != wasapi::IID_IAudioClient) return wasapi::E_NOINTERFACE;
    if (params != nullptr) return wasapi::E_INVALIDARG;
    auto* client = make_pulse_client(flow_, source_);
    if (client == nullptr) return wasapi::E_OUTOFMEMORY;
    *out = client;
    return wasapi::S_OK;
  }

 private:
  wasapi::EDataFlow flow_;
  std::string source_;
};

class Enumerator final : public com::Object<wasapi::IMMDeviceEnumerator> {
 public:

  // Only eRender and eCapture are accepted, and the role is ignored. A test's substitute endpoint
  // is checked before PulseAudio is asked, and its answer is returned as is. Otherwise the source
  // name comes from pulse_default_source, whose E_NOTFOUND or AUDCLNT_E_SERVICE_NOT_RUNNING is
  // passed through unchanged.
  HRESULT GetDefaultAudioEndpoint(wasapi::EDataFlow flow, wasapi::ERole, wasapi::IMMDevice** device) override {
    if (device == nullptr) return wasapi::E_POINTER;
    *device = nullptr;
    if (flow != wasapi::eRender && flow != wasapi::eCapture) return wasapi::E_INVALIDARG;
    if (HRESULT hr; substitute_endpoint(flow, device, &hr)) return hr;
    std::string source;
    HRESULT hr = pulse_default_source(flow, &source);
    if (wasapi::failed(hr)) return hr;
    *device = new Device(flow, std::move(source));
    return wasapi::S_OK;
  }
};

}  // namespace
}  // namespace wasapi_impl

namespace wasapi {

// The checks run in order: null out, COM not initialized, aggregation, then an in-process context
// and the enumerator's class. No other class can be made.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!mf_impl::com_initialized()) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if ((context & CLSCTX_INPROC_SERVER) == 0 || clsid != CLSID_MMDeviceEnumerator) return REGDB_E_CLASSNOTREG;
  auto* enumerator = new wasapi_impl::Enumerator;
  // QueryInterface adds the reference the caller gets on success. The Release that follows
  // balances the reference held since creation.
  HRESULT hr = enumerator->QueryInterface(iid, out);
  enumerator->Release();
  return hr;
}

const char* error_message(HRESULT hr) {
  switch (hr) {
    case E_NOTFOUND: return "Element not found.";
    case AUDCLNT_E_NOT_INITIALIZED: return "The audio client has not been initialized.";
    case AUDCLNT_E_ALREADY_INITIALIZED: return "The audio client is already initialized.";
    case AUDCLNT_E_WRONG_ENDPOINT_TYPE: return "The stream flags do not fit the endpoint's kind.";
    case AUDCLNT_E_DEVICE_INVALIDATED: return "The audio device is no longer available.";
    case AUDCLNT_E_NOT_STOPPED: return "The audio stream was not stopped.";
    case AUDCLNT_E_BUFFER_TOO_LARGE: return "The requested buffer is too large.";
    case AUDCLNT_E_OUT_OF_ORDER: return "A buffer call came out of order.";
    case AUDCLNT_E_UNSUPPORTED_FORMAT: return "The audio format is not supported.";
    case AUDCLNT_E_INVALID_SIZE: return "The buffer size is not valid.";
    case AUDCLNT_E_SERVICE_NOT_RUNNING: return "The audio service is not running.";
    case AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED: return "The audio stream was not initialized for event-driven use.";
    case AUDCLNT_E_EVENTHANDLE_NOT_SET: return "The audio stream has no event handle.";
    default: return com::error_message(hr);
  }
}

}  // namespace wasapi
