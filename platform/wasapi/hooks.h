// Where tests reach into the stand-in. The stand-in's library holds only the do-nothing
// definitions (default_hooks.cpp); `tovra_platform_wasapi_test_support` puts its own on every
// program that links it, which hand out scripted endpoints (scripted_endpoint.cpp) and hold
// the performance counter still (manual_counter.cpp).
#pragma once

#include "platform/wasapi/wasapi.h"

namespace wasapi_impl {

// Whether a test put an endpoint of its own in the place of the default endpoint of `flow`;
// if so, `result` is what `GetDefaultAudioEndpoint` answers and `device` the device on S_OK.
bool substitute_endpoint(wasapi::EDataFlow flow, wasapi::IMMDevice** device, wasapi::HRESULT* result);

// Whether a test set the performance counter; if so, its value in `ticks`.
bool substitute_counter(wasapi::LONGLONG* ticks);

}  // namespace wasapi_impl
