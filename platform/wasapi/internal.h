// The stand-in's objects shared between its files.
#pragma once

#include <atomic>
#include <string>

#include "platform/wasapi/wasapi.h"

namespace wasapi_impl {

using wasapi::HRESULT;

template <typename... Bases>
class RefCounted : public Bases... {
 public:
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  std::atomic<uint32_t> refs_{1};
};

// Answers IUnknown and `Interface` for an object deriving from `Interface`.
template <typename Interface>
HRESULT query(Interface* self, wasapi::REFIID iid, void** out) {
  if (out == nullptr) return wasapi::E_POINTER;
  if (iid == com::IID_IUnknown || iid == Interface::kIid) {
    self->AddRef();
    *out = self;
    return wasapi::S_OK;
  }
  *out = nullptr;
  return wasapi::E_NOINTERFACE;
}

// The PulseAudio source behind the default endpoint of `flow`: the default source unless it
// is a sink's monitor (capture), the default sink's monitor (render). E_NOTFOUND when there
// is none, AUDCLNT_E_SERVICE_NOT_RUNNING when no server answers.
HRESULT pulse_default_source(wasapi::EDataFlow flow, std::string* source);

// An audio client recording `source` from the PulseAudio server.
wasapi::IAudioClient* make_pulse_client(const std::string& source);

}  // namespace wasapi_impl
