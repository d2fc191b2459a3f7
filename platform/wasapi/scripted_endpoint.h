// Test support: scripted endpoints that take the place of PulseAudio's default endpoints,
// reached through the enumerator's hook (hooks.h); only programs that link
// `tovra_platform_wasapi_test_support` have them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/wasapi/wasapi.h"

namespace wasapi::stand_in {

// One packet a scripted endpoint delivers.
struct ScriptedPacket {
  uint32_t frames = 0;
  DWORD flags = 0;
  // `qpc_position` of the packet (100 ns).
  uint64_t qpc_position = 0;
  // Left and right of every frame; the packet's samples are value, value + 1, value + 2, ...
  // (left and right alike), so a test can tell samples apart.
  int16_t first_value = 0;
};

// Where a scripted endpoint fails.
enum class ScriptedStep : uint32_t {
  None,
  Endpoint,    // GetDefaultAudioEndpoint (E_NOTFOUND unless `result` says otherwise)
  Activate,
  Initialize,
  Start,
  Packet,      // GetNextPacketSize once `fail_at_packet` packets were released
  Stop,
};

struct EndpointScript {
  std::vector<ScriptedPacket> packets;
  ScriptedStep fail_at = ScriptedStep::None;
  HRESULT result = E_FAIL;
  size_t fail_at_packet = 0;
  // After the last packet: keep answering "no packet" (false), or fail the next
  // GetNextPacketSize with AUDCLNT_E_DEVICE_INVALIDATED (true).
  bool invalidate_after_last = false;
  // Packets are released to the client only up to this count; `release` raises it.
  size_t released = SIZE_MAX;
  // A step (Activate, Initialize, Start or Stop) that waits until `let_through`, as a slow
  // audio service would.
  ScriptedStep hold_at = ScriptedStep::None;
};

// A scripted endpoint of one data flow; its state is shared with the audio client made from
// it, so a test can release packets and see how many were taken.
class ScriptedEndpoint {
 public:
  explicit ScriptedEndpoint(EndpointScript script);
  ~ScriptedEndpoint();
  ScriptedEndpoint(const ScriptedEndpoint&) = delete;
  ScriptedEndpoint& operator=(const ScriptedEndpoint&) = delete;

  // Makes `count` packets available in total and signals the client's event.
  void release(size_t count);
  // Lets the held step, and every later one, go on.
  void let_through();
  // Whether a call waits at the held step now.
  bool holding() const;
  // Packets the client has taken with ReleaseBuffer.
  size_t taken() const;
  // Whether the client was started and is not stopped.
  bool running() const;
  // The stream flags and format the client was initialised with.
  DWORD stream_flags() const;
  WAVEFORMATEX format() const;

  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// While alive, the default endpoint of `flow` is `endpoint` instead of PulseAudio's.
class ScopedEndpoint {
 public:
  ScopedEndpoint(EDataFlow flow, const ScriptedEndpoint& endpoint);
  ~ScopedEndpoint();
  ScopedEndpoint(const ScopedEndpoint&) = delete;
  ScopedEndpoint& operator=(const ScopedEndpoint&) = delete;

 private:
  EDataFlow flow_;
};

}  // namespace wasapi::stand_in
