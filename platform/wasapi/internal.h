// The stand-in's objects shared between its files.
#pragma once

#include <string>

#include "platform/com/object.h"
#include "platform/mf/objects.h"
#include "platform/wasapi/wasapi.h"

namespace wasapi_impl {

using wasapi::HRESULT;

// The PulseAudio source behind the default endpoint of `flow`: the default source unless it
// is a sink's monitor (capture), the default sink's monitor (render). E_NOTFOUND when there
// is none, AUDCLNT_E_SERVICE_NOT_RUNNING when no server answers.
HRESULT pulse_default_source(wasapi::EDataFlow flow, std::string* source);

// Whether stream `flags` fit an endpoint of `flow`: loopback capture exactly on render
// endpoints.
inline bool fits_endpoint(wasapi::EDataFlow flow, wasapi::DWORD flags) {
  return ((flags & wasapi::AUDCLNT_STREAMFLAGS_LOOPBACK) != 0) == (flow == wasapi::eRender);
}

// An audio client recording `source` from the PulseAudio server for an endpoint of `flow`.
wasapi::IAudioClient* make_pulse_client(wasapi::EDataFlow flow, const std::string& source);

}  // namespace wasapi_impl
