// The hooks of a program that links no test support: the default endpoints are PulseAudio's
// and the performance counter is the monotonic clock. Replaced as a whole by the test
// support's.
#include "platform/wasapi/hooks.h"

namespace wasapi_impl {

bool substitute_endpoint(wasapi::EDataFlow, wasapi::IMMDevice**, wasapi::HRESULT*) { return false; }

bool substitute_counter(wasapi::LONGLONG*) { return false; }

}  // namespace wasapi_impl
