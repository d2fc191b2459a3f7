// The default endpoints on PulseAudio: an audio client is one record stream of its own
// connection, each fragment of the stream one packet.
//
// Threads: each connection runs PulseAudio's threaded main loop; the client's calls take
// the loop's lock for their work. The loop thread only signals the client's event.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/wasapi/internal.h"
#include "platform/wasapi/wasapi.h"

namespace wasapi_impl {
namespace {

// A server that does not answer is waited for longer than a recording waits for its audio to
// start (8 s), so the recording, not this layer, decides when to go on without it.
constexpr auto kServerWait = std::chrono::seconds(10);
// Stopping a stream is not waited for as long: the platform's Stop returns at once, and a
// program that quits while the server does not answer must not wait for it.
constexpr auto kStopWait = std::chrono::milliseconds(250);
constexpr auto kPollStep = std::chrono::milliseconds(2);
// One fragment, so one packet, per 10 ms as the platform's shared-mode period.
constexpr uint32_t kFragmentMs = 10;
constexpr int64_t kTicksPerSecond = 10'000'000;
// A fragment measured this far (100 ns) from where the count puts it follows a real
// discontinuity: audio the server dropped, or a source that stalled.
constexpr int64_t kDiscontinuity = 200'000;

// One connection to the server with its own threaded main loop.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  // False when no server answers in time.
  bool connect() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return false;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tovra");
    if (context_ == nullptr) return false;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(loop_) < 0) return false;
    lock();
    bool ready = wait_for([&] {
      auto state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    ready = ready && pa_context_get_state(context_) == PA_CONTEXT_READY;
    unlock();
    return ready;
  }

  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }

  // With the lock held: waits until `done` holds, letting the loop run; false at the deadline.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds wait = kServerWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      unlock();
      std::this_thread::sleep_for(kPollStep);
      lock();
    }
    return true;
  }

  // With the lock held: waits for an operation to finish; false when it failed to start or
  // did not finish in time.
  bool finish(pa_operation* operation, std::chrono::milliseconds wait = kServerWait) {
    if (operation == nullptr) return false;
    bool done = wait_for([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, wait);
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
  }

  pa_context* context() const { return context_; }
  bool good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct ServerNames {
  std::string default_sink;
  std::string default_source;
  std::string result;
  bool source_is_monitor = false;
};

int64_t counter_now() {
  wasapi::LONGLONG counter = 0;
  wasapi::QueryPerformanceCounter(&counter);
  return counter;
}

// Counter time (100 ns, not below zero) to whole sample frames at `rate`, rounded down.
int64_t frames_at(int64_t ticks, int64_t rate) {
  return ticks / kTicksPerSecond * rate + ticks % kTicksPerSecond * rate / kTicksPerSecond;
}

// The counter time of sample frame `frames` at `rate`, rounded up, so that it converts back
// to the same frame and fragments stamped from a count join without a gap or an overlap.
int64_t ticks_at(int64_t frames, int64_t rate) {
  return frames / rate * kTicksPerSecond + (frames % rate * kTicksPerSecond + rate - 1) / rate;
}

class PulseClient;

class PulseCaptureClient final : public com::Object<wasapi::IAudioCaptureClient> {
 public:
  explicit PulseCaptureClient(PulseClient* client);
  ~PulseCaptureClient() override;
  HRESULT GetBuffer(wasapi::BYTE** data, wasapi::UINT32* frames, wasapi::DWORD* flags,
                    wasapi::UINT64* device_position, wasapi::UINT64* qpc_position) override;
  HRESULT ReleaseBuffer(wasapi::UINT32 frames) override;
  HRESULT GetNextPacketSize(wasapi::UINT32* frames) override;

 private:
  PulseClient* client_;
};

class PulseClient final : public com::Object<wasapi::IAudioClient> {
 public:
  PulseClient(wasapi::EDataFlow flow, std::string source) : flow_(flow), source_(std::move(source)) {}
  ~PulseClient() override {
    if (stream_ != nullptr) {
      connection_.lock();
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      connection_.unlock();
    }
  }

  HRESULT Initialize(wasapi::AUDCLNT_SHAREMODE mode, wasapi::DWORD flags, wasapi::REFERENCE_TIME, wasapi::REFERENCE_TIME,
                     const wasapi::WAVEFORMATEX* format, const wasapi::GUID* session) override {
    if (format == nullptr) return wasapi::E_POINTER;
    if (stream_ != nullptr) return wasapi::AUDCLNT_E_ALREADY_INITIALIZED;
    if (mode != wasapi::AUDCLNT_SHAREMODE_SHARED || session != nullptr) return wasapi::E_INVALIDARG;
    if (format->wFormatTag != wasapi::WAVE_FORMAT_PCM || format->wBitsPerSample != 16 || format->nChannels == 0 ||
        format->nChannels > PA_CHANNELS_MAX || format->nSamplesPerSec == 0 ||
        (flags & wasapi::AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) == 0) {
      return wasapi::AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    if (!fits_endpoint(flow_, flags)) return wasapi::AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (!connection_.connect()) return wasapi::AUDCLNT_E_SERVICE_NOT_RUNNING;
    flags_ = flags;
    frame_bytes_ = static_cast<uint32_t>(format->nChannels) * 2;
    rate_ = format->nSamplesPerSec;

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = format->nSamplesPerSec;
    spec.channels = static_cast<uint8_t>(format->nChannels);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec));

    connection_.lock();
    stream_ = pa_stream_new(connection_.context(), "tovra capture", &spec, nullptr);
    if (stream_ == nullptr) {
      connection_.unlock();
      return wasapi::E_OUTOFMEMORY;
    }
    pa_stream_set_state_callback(stream_, &PulseClient::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseClient::on_read, this);
    const auto stream_flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
                                                             PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
    bool ready = pa_stream_connect_record(stream_, source_.c_str(), &attr, stream_flags) == 0 &&
                 connection_.wait_for([&] {
                   auto state = pa_stream_get_state(stream_);
                   return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                 }) &&
                 pa_stream_get_state(stream_) == PA_STREAM_READY;
    connection_.unlock();
    return ready ? wasapi::S_OK : wasapi::AUDCLNT_E_DEVICE_INVALIDATED;
  }

  HRESULT SetEventHandle(wasapi::HANDLE event) override {
    if (stream_ == nullptr) return wasapi::AUDCLNT_E_NOT_INITIALIZED;
    if ((flags_ & wasapi::AUDCLNT_STREAMFLAGS_EVENTCALLBACK) == 0) return wasapi::AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    connection_.lock();
    event_ = event;
    connection_.unlock();
    return wasapi::S_OK;
  }

  HRESULT GetService(wasapi::REFIID iid, void** out) override {
    if (out == nullptr) return wasapi::E_POINTER;
    *out = nullptr;
    if (stream_ == nullptr) return wasapi::AUDCLNT_E_NOT_INITIALIZED;
    if (iid != wasapi::IID_IAudioCaptureClient) return wasapi::E_NOINTERFACE;
    *out = static_cast<wasapi::IAudioCaptureClient*>(new PulseCaptureClient(this));
    return wasapi::S_OK;
  }

  HRESULT Start() override { return cork(false); }
  HRESULT Stop() override { return cork(true); }

  // The capture client's calls, each under the loop's lock.
  HRESULT next_packet(wasapi::UINT32* frames) {
    connection_.lock();
    HRESULT hr = peek();
    *frames = wasapi::succeeded(hr) && held_ ? held_frames_ : 0;
    connection_.unlock();
    return hr;
  }

  HRESULT get_buffer(wasapi::BYTE** data, wasapi::UINT32* frames, wasapi::DWORD* flags, wasapi::UINT64* qpc_position) {
    connection_.lock();
    HRESULT hr = peek();
    if (wasapi::succeeded(hr) && !held_) hr = wasapi::AUDCLNT_S_BUFFER_EMPTY;
    if (hr == wasapi::S_OK) {
      *data = held_silent_ ? nullptr : reinterpret_cast<wasapi::BYTE*>(held_data_.data());
      *frames = held_frames_;
      *flags = held_flags_;
      if (qpc_position != nullptr) *qpc_position = held_qpc_;
      given_ = true;
    }
    connection_.unlock();
    return hr;
  }

  HRESULT release_buffer(wasapi::UINT32 frames) {
    connection_.lock();
    HRESULT hr = wasapi::S_OK;
    if (!held_ || !given_) {
      hr = wasapi::AUDCLNT_E_OUT_OF_ORDER;
    } else if (frames != 0 && frames != held_frames_) {
      hr = wasapi::AUDCLNT_E_INVALID_SIZE;
    } else if (frames != 0) {
      if (pa_stream_drop(stream_) < 0) hr = wasapi::AUDCLNT_E_DEVICE_INVALIDATED;
      held_ = false;
    }
    given_ = false;
    connection_.unlock();
    return hr;
  }

 private:
  static void on_state(pa_stream*, void* self) { static_cast<PulseClient*>(self)->signal(); }
  static void on_read(pa_stream*, size_t, void* self) { static_cast<PulseClient*>(self)->signal(); }

  // On the loop thread (or with its lock held).
  void signal() {
    if (started_ && event_ != nullptr) wasapi::SetEvent(event_);
  }

  HRESULT cork(bool corked) {
    if (stream_ == nullptr) return wasapi::AUDCLNT_E_NOT_INITIALIZED;
    connection_.lock();
    HRESULT hr = wasapi::S_OK;
    if (!corked && started_) {
      hr = wasapi::AUDCLNT_E_NOT_STOPPED;
    } else if (!corked && event_ == nullptr && (flags_ & wasapi::AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0) {
      hr = wasapi::AUDCLNT_E_EVENTHANDLE_NOT_SET;
    } else if (!connection_.finish(pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr),
                                   corked ? kStopWait : kServerWait)) {
      hr = wasapi::AUDCLNT_E_DEVICE_INVALIDATED;
    } else {
      started_ = !corked;
      // A stopped stream starts over from a fresh measurement.
      anchor_.reset();
      if (started_) signal();
    }
    connection_.unlock();
    return hr;
  }

  // With the lock held: holds the next fragment, stamped when it is first seen.
  HRESULT peek() {
    if (!connection_.good() || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
      return wasapi::AUDCLNT_E_DEVICE_INVALIDATED;
    }
    if (held_) return wasapi::S_OK;
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return wasapi::AUDCLNT_E_DEVICE_INVALIDATED;
    if (bytes == 0) return wasapi::S_OK;
    if (bytes < frame_bytes_) {
      // Less than one frame: nothing to give; let it go.
      pa_stream_drop(stream_);
      return wasapi::S_OK;
    }
    held_ = true;
    held_frames_ = static_cast<uint32_t>(bytes / frame_bytes_);
    held_silent_ = data == nullptr;
    held_flags_ = held_silent_ ? wasapi::DWORD{wasapi::AUDCLNT_BUFFERFLAGS_SILENT} : wasapi::DWORD{0};
    if (!held_silent_) held_data_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
    // Everything not yet read was captured within the stream's latency, so the first frame
    // of this fragment, the oldest unread one, was captured that long ago. That measure
    // wavers by a few samples from fragment to fragment, so fragments are stamped from the
    // frames counted since an anchor, which moves only when the measure leaves the count.
    pa_usec_t latency = 0;
    int negative = 0;
    const int64_t now = counter_now();
    const auto rate = static_cast<int64_t>(rate_);
    if (pa_stream_get_latency(stream_, &latency, &negative) >= 0) {
      const int64_t ago = negative ? 0 : static_cast<int64_t>(latency) * 10;
      const int64_t measured = std::max<int64_t>(0, now - ago);
      if (!anchor_ || std::abs(measured - ticks_at(*anchor_ + counted_, rate)) > kDiscontinuity) {
        anchor_ = frames_at(measured, rate);
        counted_ = 0;
      }
    }
    if (anchor_) {
      held_qpc_ = static_cast<uint64_t>(ticks_at(*anchor_ + counted_, rate));
      counted_ += held_frames_;
    } else {
      held_flags_ |= wasapi::AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR;
      held_qpc_ = 0;
    }
    return wasapi::S_OK;
  }

  wasapi::EDataFlow flow_;
  std::string source_;
  Connection connection_;
  pa_stream* stream_ = nullptr;
  wasapi::DWORD flags_ = 0;
  uint32_t frame_bytes_ = 4;
  uint32_t rate_ = 48'000;
  // Guarded by the loop's lock.
  wasapi::HANDLE event_ = nullptr;
  bool started_ = false;
  bool held_ = false;
  bool given_ = false;
  bool held_silent_ = false;
  uint32_t held_frames_ = 0;
  wasapi::DWORD held_flags_ = 0;
  uint64_t held_qpc_ = 0;
  std::vector<uint8_t> held_data_;
  // The sample frame, on the counter's clock at the stream's rate, of the first frame counted
  // since the stream started or last met a discontinuity; the frames handed out since.
  std::optional<int64_t> anchor_;
  int64_t counted_ = 0;
};

PulseCaptureClient::PulseCaptureClient(PulseClient* client) : client_(client) { client_->AddRef(); }
PulseCaptureClient::~PulseCaptureClient() { client_->Release(); }

HRESULT PulseCaptureClient::GetBuffer(wasapi::BYTE** data, wasapi::UINT32* frames, wasapi::DWORD* flags,
                                      wasapi::UINT64* device_position, wasapi::UINT64* qpc_position) {
  if (data == nullptr || frames == nullptr || flags == nullptr) return wasapi::E_POINTER;
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (device_position != nullptr) *device_position = 0;
  return client_->get_buffer(data, frames, flags, qpc_position);
}

HRESULT PulseCaptureClient::ReleaseBuffer(wasapi::UINT32 frames) { return client_->release_buffer(frames); }

HRESULT PulseCaptureClient::GetNextPacketSize(wasapi::UINT32* frames) {
  if (frames == nullptr) return wasapi::E_POINTER;
  return client_->next_packet(frames);
}

void on_server_info(pa_context*, const pa_server_info* info, void* out) {
  auto* names = static_cast<ServerNames*>(out);
  if (info == nullptr) return;
  if (info->default_sink_name != nullptr) names->default_sink = info->default_sink_name;
  if (info->default_source_name != nullptr) names->default_source = info->default_source_name;
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* out) {
  if (eol != 0 || info == nullptr || info->monitor_source_name == nullptr) return;
  static_cast<ServerNames*>(out)->result = info->monitor_source_name;
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* out) {
  if (eol != 0 || info == nullptr) return;
  auto* names = static_cast<ServerNames*>(out);
  names->result = info->name;
  names->source_is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
}

}  // namespace

HRESULT pulse_default_source(wasapi::EDataFlow flow, std::string* source) {
  Connection connection;
  if (!connection.connect()) return wasapi::AUDCLNT_E_SERVICE_NOT_RUNNING;
  ServerNames names;
  connection.lock();
  bool ok = connection.finish(pa_context_get_server_info(connection.context(), &on_server_info, &names));
  if (ok && flow == wasapi::eRender && !names.default_sink.empty()) {
    ok = connection.finish(
        pa_context_get_sink_info_by_name(connection.context(), names.default_sink.c_str(), &on_sink_info, &names));
  } else if (ok && flow == wasapi::eCapture && !names.default_source.empty()) {
    ok = connection.finish(pa_context_get_source_info_by_name(connection.context(), names.default_source.c_str(),
                                                              &on_source_info, &names));
  }
  connection.unlock();
  if (!ok) return wasapi::AUDCLNT_E_SERVICE_NOT_RUNNING;
  // A sink's monitor is the computer's own output, not a microphone.
  if (names.result.empty() || names.source_is_monitor) return wasapi::E_NOTFOUND;
  *source = std::move(names.result);
  return wasapi::S_OK;
}

wasapi::IAudioClient* make_pulse_client(wasapi::EDataFlow flow, const std::string& source) {
  return new PulseClient(flow, source);
}

}  // namespace wasapi_impl
