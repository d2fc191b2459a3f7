// The hook of a program that links no test support: the default endpoints are PulseAudio's.
// Replaced by the test support's (scripted_endpoint.cpp).
#include "platform/wasapi/hooks.h"

namespace wasapi_impl {

bool substitute_endpoint(wasapi::EDataFlow, wasapi::IMMDevice**, wasapi::HRESULT*) { return false; }

}  // namespace wasapi_impl
