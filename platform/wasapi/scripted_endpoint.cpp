// Scripted endpoints: devices and audio clients that answer from a test's script, put in place
// of PulseAudio's default endpoints through the enumerator's hook.
#include "platform/wasapi/scripted_endpoint.h"

#include <algorithm>
#include <vector>

#include "base/mutex.h"
#include "platform/wasapi/hooks.h"
#include "platform/wasapi/internal.h"
#include "platform/wasapi/wasapi.h"

namespace wasapi::stand_in {

// Shared by the test's ScriptedEndpoint and by every device, audio client and capture client made
// from it. Each field except `held` is read and written only under `mutex`, and `held` waits on
// that same mutex.
struct ScriptedEndpoint::State {
  explicit State(EndpointScript script) : script(std::move(script)) {}

  base::Mutex mutex;
  EndpointScript script GUARDED_BY(mutex);
  // Advanced only by ReleaseBuffer, so GetBuffer called twice without a release gives the same
  // packet again. taken() reports this value.
  size_t next GUARDED_BY(mutex) = 0;  // the packet GetBuffer gives next
  bool running GUARDED_BY(mutex) = false;
  bool initialized GUARDED_BY(mutex) = false;
  DWORD flags GUARDED_BY(mutex) = 0;
  WAVEFORMATEX format GUARDED_BY(mutex){};
  HANDLE event GUARDED_BY(mutex) = nullptr;  // signalled only while running
  // Refilled by each GetBuffer. The pointer handed out can be invalidated when the next GetBuffer
  // resizes it.
  std::vector<int16_t> buffer GUARDED_BY(mutex);  // the packet in hand
  base::CondVar held;  // signalled by let_through
  // Nothing resets it, so once let_through() runs, every later held step passes at once.
  bool let_through GUARDED_BY(mutex) = false;
  // True only while a call is blocked inside pass; holding() reads it.
  bool holding GUARDED_BY(mutex) = false;

  // For a local name of the script: the analysis loses the lock of a reference to a field.
  const EndpointScript& locked_script() const REQUIRES(mutex) { return script; }
  bool fails_at(ScriptedStep step) const REQUIRES(mutex) { return script.fail_at == step; }
  // With `lock` on the mutex: waits at `step` while it is held.
  void pass(ScriptedStep step, base::MutexLock& lock) REQUIRES(mutex) {
    // Only the one step named by hold_at blocks; every other step returns at once.
    if (script.hold_at != step) return;
    holding = true;
    // The predicate is checked again after each wake, so the call goes on only once let_through is
    // set. let_through() must take `mutex` to set the flag, so the wait has to leave it free
    // meanwhile.
    held.wait(lock, [&]() REQUIRES(mutex) { return let_through; });
    holding = false;
  }
  void signal() REQUIRES(mutex) {
    // Only a started client with an event set is signalled, so release() before Start() or after
    // Stop() sets no event.
    if (running && event != nullptr) SetEvent(event);
  }
};

}  // namespace wasapi::stand_in

namespace wasapi_impl {
namespace {

using wasapi::stand_in::ScriptedEndpoint;
using wasapi::stand_in::ScriptedStep;
using State = ScriptedEndpoint::State;

base::Mutex scripted_mutex;
// Index 1 is the capture endpoint and index 0 the render endpoint. ScopedEndpoint fills and resets
// the slots.
std::shared_ptr<State> scripted[2] GUARDED_BY(scripted_mutex);  // one per data flow

std::shared_ptr<State> scripted_for(wasapi::EDataFlow flow) {
  base::MutexLock lock(scripted_mutex);
  // Returns a copy of the shared_ptr, so the state stays alive for devices made from it even after
  // the ScopedEndpoint resets its slot.
  return scripted[flow == wasapi::eCapture ? 1 : 0];
}

class ScriptedCaptureClient final : public com::Object<wasapi::IAudioCaptureClient> {
 public:
  explicit ScriptedCaptureClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

  HRESULT GetBuffer(wasapi::BYTE** data, wasapi::UINT32* frames, wasapi::DWORD* flags,
                    wasapi::UINT64* device_position, wasapi::UINT64* qpc_position) override {
    if (data == nullptr || frames == nullptr || flags == nullptr) return wasapi::E_POINTER;
    base::MutexLock lock(state_->mutex);
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    const auto& script = state_->locked_script();
    // A packet is given only if it exists and lies within the released count. Example: with 3
    // packets and released 2, next == 2 gives AUDCLNT_S_BUFFER_EMPTY until release(3).
    if (state_->next >= std::min(script.packets.size(), script.released)) return wasapi::AUDCLNT_S_BUFFER_EMPTY;
    const auto& packet = script.packets[state_->next];
    // Two 16-bit samples per frame, left then right.
    state_->buffer.resize(static_cast<size_t>(packet.frames) * 2);
    for (uint32_t i = 0; i < packet.frames; ++i) {
      // Frame i carries first_value + i in both channels. Example: first_value 100 with 3 frames
      // gives 100,100, 101,101, 102,102.
      const auto value = static_cast<int16_t>(packet.first_value + static_cast<int16_t>(i));
      state_->buffer[2 * i] = value;
      state_->buffer[2 * i + 1] = value;
    }
    *data = reinterpret_cast<wasapi::BYTE*>(state_->buffer.data());
    *frames = packet.frames;
    *flags = packet.flags;
    // The device position is always reported as 0.
    if (device_position != nullptr) *device_position = 0;
    if (qpc_position != nullptr) *qpc_position = packet.qpc_position;
    return wasapi::S_OK;
  }

  // Advances next by one when frames is 0 or the current packet's exact count. It checks against
  // all scripted packets rather than the released count, and returns AUDCLNT_E_OUT_OF_ORDER once
  // next is past the last one.
  HRESULT ReleaseBuffer(wasapi::UINT32 frames) override {
    base::MutexLock lock(state_->mutex);
    const auto& packets = state_->script.packets;
    if (state_->next >= packets.size()) return wasapi::AUDCLNT_E_OUT_OF_ORDER;
    if (frames != 0 && frames != packets[state_->next].frames) return wasapi::AUDCLNT_E_INVALID_SIZE;
    ++state_->next;
    return wasapi::S_OK;
  }

  HRESULT GetNextPacketSize(wasapi::UINT32* frames) override {
    if (frames == nullptr) return wasapi::E_POINTER;
    base::MutexLock lock(state_->mutex);
    *frames = 0;
    const auto& script = state_->locked_script();
    // The Packet failure starts when next reaches fail_at_packet and then repeats on every later
    // call. Example: fail_at_packet 2 lets packets 0 and 1 be sized, then returns result.
    if (state_->fails_at(ScriptedStep::Packet) && state_->next >= script.fail_at_packet) return script.result;
    if (state_->next < std::min(script.packets.size(), script.released)) {
      *frames = script.packets[state_->next].frames;
      return wasapi::S_OK;
    }
    // Invalidation comes only after every scripted packet was taken, not while packets are held
    // back by released. Otherwise the answer is S_OK with 0 frames.
    if (state_->next >= script.packets.size() && script.invalidate_after_last) {
      return wasapi::AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return wasapi::S_OK;
  }

 private:
  std::shared_ptr<State> state_;
};

class ScriptedClient final : public com::Object<wasapi::IAudioClient> {
 public:
  ScriptedClient(wasapi::EDataFlow flow, std::shared_ptr<State> state) : flow_(flow), state_(std::move(state)) {}
  // Marks the shared state stopped and drops the event, so release() after the client is gone
  // signals nothing.
  ~ScriptedClient() override {
    base::MutexLock lock(state_->mutex);
    state_->running = false;
    state_->event = nullptr;
  }

  HRESULT Initialize(wasapi::AUDCLNT_SHAREMODE mode, wasapi::DWORD flags, wasapi::REFERENCE_TIME, wasapi::REFERENCE_TIME,
                     const wasapi::WAVEFORMATEX* format, const wasapi::GUID* session) override {
    if (format == nullptr) return wasapi::E_POINTER;
    base::MutexLock lock(state_->mutex);
    // The hold comes before the failure check, so a held step that is let through can still fail.
    // Start, Stop and Activate keep the same order.
    state_->pass(ScriptedStep::Initialize, lock);
    if (state_->fails_at(ScriptedStep::Initialize)) return state_->script.result;
    if (state_->initialized) return wasapi::AUDCLNT_E_ALREADY_INITIALIZED;
    if (mode != wasapi::AUDCLNT_SHAREMODE_SHARED || session != nullptr) return wasapi::E_INVALIDARG;
    if (!fits_endpoint(flow_, flags)) return wasapi::AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (format->wFormatTag != wasapi::WAVE_FORMAT_PCM || format->wBitsPerSample != 16) {
      return wasapi::AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    // Nothing clears initialized, and the state is shared, so a second client activated from the
    // same device gets AUDCLNT_E_ALREADY_INITIALIZED.
    state_->initialized = true;
    state_->flags = flags;
    // Copied so that format() can report it after the caller's struct is gone.
    state_->format = *format;
    return wasapi::S_OK;
  }

  HRESULT SetEventHandle(wasapi::HANDLE event) override {
    base::MutexLock lock(state_->mutex);
    if (!state_->initialized) return wasapi::AUDCLNT_E_NOT_INITIALIZED;
    if ((state_->flags & wasapi::AUDCLNT_STREAMFLAGS_EVENTCALLBACK) == 0) {
      return wasapi::AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    }
    state_->event = event;
    return wasapi::S_OK;
  }

  HRESULT GetService(wasapi::REFIID iid, void** out) override {
    if (out == nullptr) return wasapi::E_POINTER;
    *out = nullptr;
    base::MutexLock lock(state_->mutex);
    if (!state_->initialized) return wasapi::AUDCLNT_E_NOT_INITIALIZED;
    if (iid != wasapi::IID_IAudioCaptureClient) return wasapi::E_NOINTERFACE;
    *out = static_cast<wasapi::IAudioCaptureClient*>(new ScriptedCaptureClient(state_));
    return wasapi::S_OK;
  }

  HRESULT Start() override {
    base::MutexLock lock(state_->mutex);
    state_->pass(ScriptedStep::Start, lock);
    if (state_->fails_at(ScriptedStep::Start)) return state_->script.result;
    if (!state_->initialized) return wasapi::AUDCLNT_E_NOT_INITIALIZED;
    if (state_->running) return wasapi::AUDCLNT_E_NOT_STOPPED;
    // An event-driven client must get SetEventHandle between Initialize and Start.
    if ((state_->flags & wasapi::AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0 && state_->event == nullptr) {
      return wasapi::AUDCLNT_E_EVENTHANDLE_NOT_SET;
    }
    state_->running = true;
    // Signals at once so that packets released before Start are noticed.
    state_->signal();
    return wasapi::S_OK;
  }

  HRESULT Stop() override {
    base::MutexLock lock(state_->mutex);
    state_->pass(ScriptedStep::Stop, lock);
    if (state_->fails_at(ScriptedStep::Stop)) return state_->script.result;
    if (!state_->initialized) return wasapi::AUDCLNT_E_NOT_INITIALIZED;
    // Stopping a client that is already stopped also succeeds.
    state_->running = false;
    return wasapi::S_OK;
  }

 private:
  wasapi::EDataFlow flow_;
  std::shared_ptr<State> state_;
};

class ScriptedDevice final : public com::Object<wasapi::IMMDevice> {
 public:
  ScriptedDevice(wasapi::EDataFlow flow, std::shared_ptr<State> state) : flow_(flow), state_(std::move(state)) {}

  HRESULT Activate(wasapi::REFIID iid, wasapi::DWORD, wasapi::PROPVARIANT* params, void** out) override {
    if (out == nullptr) return wasapi::E_POINTER;
    *out = nullptr;
    if (iid != wasapi::IID_IAudioClient) return wasapi::E_NOINTERFACE;
    if (params != nullptr) return wasapi::E_INVALIDARG;
    {
      base::MutexLock lock(state_->mutex);
      state_->pass(ScriptedStep::Activate, lock);
      if (state_->fails_at(ScriptedStep::Activate)) return state_->script.result;
    }
    *out = static_cast<wasapi::IAudioClient*>(new ScriptedClient(flow_, state_));
    return wasapi::S_OK;
  }

 private:
  wasapi::EDataFlow flow_;
  std::shared_ptr<State> state_;
};

}  // namespace

// Returns false, touching neither output, when no scripted state is set for flow. Otherwise it
// returns true, with either the scripted failure in result and device untouched, or a new device
// and S_OK.
bool substitute_endpoint(wasapi::EDataFlow flow, wasapi::IMMDevice** device, HRESULT* result) {
  std::shared_ptr<State> state = scripted_for(flow);
  if (!state) return false;
  {
    base::MutexLock lock(state->mutex);
    if (state->fails_at(ScriptedStep::Endpoint)) {
      *result = state->script.result;
      return true;
    }
  }
  *device = new ScriptedDevice(flow, std::move(state));
  *result = wasapi::S_OK;
  return true;
}

}  // namespace wasapi_impl

namespace wasapi {

namespace stand_in {

ScriptedEndpoint::ScriptedEndpoint(EndpointScript script) : state_(std::make_shared<State>(std::move(script))) {}
// A call still held would otherwise wait for good.
ScriptedEndpoint::~ScriptedEndpoint() { let_through(); }

// Sets a total rather than adding to it. Example: release(2) then release(1) lowers the limit to
// one packet, so GetBuffer answers empty even after packet 0 was taken.
void ScriptedEndpoint::release(size_t count) {
  base::MutexLock lock(state_->mutex);
  state_->script.released = count;
  state_->signal();
}

void ScriptedEndpoint::let_through() {
  {
    base::MutexLock lock(state_->mutex);
    state_->let_through = true;
  }
  // Notified after the lock is dropped. Waiters check the flag again under the mutex, so they see
  // it set.
  state_->held.notify_all();
}

bool ScriptedEndpoint::holding() const {
  base::MutexLock lock(state_->mutex);
  return state_->holding;
}

size_t ScriptedEndpoint::taken() const {
  base::MutexLock lock(state_->mutex);
  return state_->next;
}

bool ScriptedEndpoint::running() const {
  base::MutexLock lock(state_->mutex);
  return state_->running;
}

DWORD ScriptedEndpoint::stream_flags() const {
  base::MutexLock lock(state_->mutex);
  return state_->flags;
}

WAVEFORMATEX ScriptedEndpoint::format() const {
  base::MutexLock lock(state_->mutex);
  return state_->format;
}

ScopedEndpoint::ScopedEndpoint(EDataFlow flow, const ScriptedEndpoint& endpoint) : flow_(flow) {
  base::MutexLock lock(wasapi_impl::scripted_mutex);
  // Replaces any endpoint already set for the flow. The destructor resets the slot whichever
  // endpoint is in it by then.
  wasapi_impl::scripted[flow == eCapture ? 1 : 0] = endpoint.state();
}

ScopedEndpoint::~ScopedEndpoint() {
  base::MutexLock lock(wasapi_impl::scripted_mutex);
  wasapi_impl::scripted[flow_ == eCapture ? 1 : 0].reset();
}

}  // namespace stand_in

}  // namespace wasapi
