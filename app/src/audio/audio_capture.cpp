#include "app/src/audio/audio_capture.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "base/diag.h"
#include "platform/wasapi/wasapi.h"

namespace audio {

namespace {

using mf::ComPtr;
using mf::HRESULT;

// 100 ms of engine buffer, in 100-ns units.
constexpr wasapi::REFERENCE_TIME kEngineBuffer = 1'000'000;
constexpr wasapi::DWORD kEventWaitMs = 40;
// A window waits until its audio is at least this old on the frame clock (100 ns).
constexpr int64_t kCaptureSlack = 600'000;
// Chunks are kept this long (100 ns) before the earliest moment a frame may still place.
constexpr int64_t kPendingKeep = 2'000'000;
constexpr int64_t kTicksPerSecond = 10'000'000;
// The A/V estimate follows the frame clock by 1/128 of each difference, at most 10 µs a frame.
constexpr int64_t kEstimateDamping = 128;
constexpr int64_t kEstimateStep = 100;
// Packets read in one go are joined into chunks of at most this many sample frames (1 s), and
// held for at most this long before they go out, so that joining never makes audio late.
constexpr size_t kMaxChunkFrames = 48'000;
constexpr auto kMaxJoinTime = std::chrono::milliseconds(5);
// A step at a resume is faded out over this many sample frames (10 ms).
constexpr int64_t kFadeFrames = 480;
// How often the end of a recording looks for the last audio.
constexpr auto kAudioPoll = std::chrono::milliseconds(5);

constexpr wasapi::WAVEFORMATEX kCaptureFormat{
    .wFormatTag = wasapi::WAVE_FORMAT_PCM,
    .nChannels = 2,
    .nSamplesPerSec = 48'000,
    .nAvgBytesPerSec = 192'000,
    .nBlockAlign = 4,
    .wBitsPerSample = 16,
    .cbSize = 0,
};

// `value` × `factor` / `divisor` truncated toward zero, for `factor` ≥ 0 and `divisor` > 0,
// exact without a wider integer type whenever the result fits: the whole multiples of
// `divisor` are scaled first, then the remainder's share bit by bit.
int64_t scale(int64_t value, int64_t factor, int64_t divisor) {
  const int64_t whole = value / divisor;
  const int64_t rest = value % divisor;
  const uint64_t magnitude = rest < 0 ? uint64_t{0} - static_cast<uint64_t>(rest) : static_cast<uint64_t>(rest);
  const auto d = static_cast<uint64_t>(divisor);
  const auto f = static_cast<uint64_t>(factor);
  uint64_t share = 0;
  if (magnitude == 0 || f <= UINT64_MAX / magnitude) {
    share = magnitude * f / d;
  } else {
    // magnitude × f = share × d + remainder, built from f's bits; the remainder stays below
    // d < 2^63, so doubling it cannot wrap.
    uint64_t remainder = 0;
    for (int bit = 63; bit >= 0; --bit) {
      share <<= 1;
      remainder <<= 1;
      if (remainder >= d) {
        remainder -= d;
        share += 1;
      }
      if (((f >> bit) & 1) != 0) {
        remainder += magnitude;
        if (remainder >= d) {
          remainder -= d;
          share += 1;
        }
      }
    }
  }
  const auto signed_share = static_cast<int64_t>(share);
  return whole * factor + (rest < 0 ? -signed_share : signed_share);
}

// 100-ns time to 48 kHz sample frames, truncated toward zero.
int64_t to_frames(int64_t ticks) { return scale(ticks, kSampleRate, kTicksPerSecond); }

base::Error audio_error(HRESULT hr) { return base::Error::from_platform(hr, wasapi::error_message(hr)); }
base::Error media_error(HRESULT hr) { return base::Error::from_platform(hr, mf::error_message(hr)); }

// What a capture thread holds; released in reverse order of creation on every path.
struct CaptureResources {
  ComPtr<wasapi::IMMDeviceEnumerator> enumerator;
  ComPtr<wasapi::IMMDevice> device;
  ComPtr<wasapi::IAudioClient> client;
  ComPtr<wasapi::IAudioCaptureClient> capture_client;
  wasapi::HANDLE event = nullptr;

  void release() {
    capture_client.Reset();
    if (event != nullptr) {
      wasapi::CloseHandle(event);
      event = nullptr;
    }
    client.Reset();
    device.Reset();
    enumerator.Reset();
  }
};

base::Result<int64_t> set_up(AudioSourceKind kind, CaptureResources& r) {
  wasapi::LONGLONG frequency = 0;
  if (!wasapi::QueryPerformanceFrequency(&frequency)) {
    return base::fail(audio_error(base::hresult_from_win32(wasapi::GetLastError())));
  }
  HRESULT hr = wasapi::CoCreateInstance(wasapi::CLSID_MMDeviceEnumerator, nullptr, wasapi::CLSCTX_ALL,
                                        wasapi::IID_IMMDeviceEnumerator,
                                        reinterpret_cast<void**>(r.enumerator.ReleaseAndGetAddressOf()));
  if (mf::failed(hr)) return base::fail(audio_error(hr));
  if (!r.enumerator) return base::fail(audio_error(mf::E_POINTER));

  const auto flow = kind == AudioSourceKind::Microphone ? wasapi::eCapture : wasapi::eRender;
  hr = r.enumerator->GetDefaultAudioEndpoint(flow, wasapi::eConsole, r.device.ReleaseAndGetAddressOf());
  if (mf::failed(hr)) return base::fail(audio_error(hr));
  if (!r.device) return base::fail(audio_error(mf::E_POINTER));

  hr = r.device->Activate(wasapi::IID_IAudioClient, wasapi::CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(r.client.ReleaseAndGetAddressOf()));
  if (mf::failed(hr)) return base::fail(audio_error(hr));
  if (!r.client) return base::fail(audio_error(mf::E_POINTER));

  wasapi::DWORD flags = wasapi::AUDCLNT_STREAMFLAGS_EVENTCALLBACK | wasapi::AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                        wasapi::AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
  if (kind == AudioSourceKind::Playback) flags |= wasapi::AUDCLNT_STREAMFLAGS_LOOPBACK;
  hr = r.client->Initialize(wasapi::AUDCLNT_SHAREMODE_SHARED, flags, kEngineBuffer, 0, &kCaptureFormat, nullptr);
  if (mf::failed(hr)) return base::fail(audio_error(hr));
  r.device.Reset();
  r.enumerator.Reset();

  r.event = wasapi::CreateEventW(nullptr, mf::FALSE, mf::FALSE, nullptr);
  if (r.event == nullptr || r.event == wasapi::INVALID_HANDLE_VALUE) {
    r.event = nullptr;
    return base::fail(audio_error(base::hresult_from_win32(wasapi::GetLastError())));
  }
  hr = r.client->SetEventHandle(r.event);
  if (mf::failed(hr)) return base::fail(audio_error(hr));
  hr = r.client->GetService(wasapi::IID_IAudioCaptureClient,
                            reinterpret_cast<void**>(r.capture_client.ReleaseAndGetAddressOf()));
  if (mf::failed(hr)) return base::fail(audio_error(hr));
  if (!r.capture_client) return base::fail(audio_error(mf::E_POINTER));
  hr = r.client->Start();
  if (mf::failed(hr)) return base::fail(audio_error(hr));
  return frequency;
}

// Offers a chunk without waiting. A full queue loses it, leaving a gap in the audio: the
// recording thread takes chunks at least every 100 ms, so only a stall of its own fills the
// queue, and the video it then cannot take ends the recording.
void offer(base::Sender<AudioChunk>& chunks, AudioChunk& chunk) {
  if (chunk.samples.empty()) return;
  [[maybe_unused]] auto sent = chunks.try_send(std::move(chunk));
  chunk = AudioChunk{};
}

// Reads packets until none is left. Packets that follow each other without a gap go out as one
// chunk, so a burst after a stall of the audio service (seconds of packets at once) takes a
// few places in the queue, not one per packet.
base::Result<void> read_packets(CaptureResources& r, int64_t frequency, base::Sender<AudioChunk>& chunks) {
  AudioChunk joined;
  std::chrono::steady_clock::time_point joined_since;
  for (;;) {
    uint32_t next = 0;
    HRESULT hr = r.capture_client->GetNextPacketSize(&next);
    if (mf::failed(hr)) {
      offer(chunks, joined);
      return base::fail(audio_error(hr));
    }
    if (next == 0) {
      offer(chunks, joined);
      if (chunks.is_closed()) return base::fail("audio storage could not keep up");
      return {};
    }

    wasapi::BYTE* data = nullptr;
    uint32_t frames = 0;
    wasapi::DWORD flags = 0;
    uint64_t qpc_position = 0;
    hr = r.capture_client->GetBuffer(&data, &frames, &flags, nullptr, &qpc_position);
    if (mf::failed(hr)) {
      offer(chunks, joined);
      return base::fail(audio_error(hr));
    }

    AudioChunk chunk;
    chunk.samples.assign(static_cast<size_t>(frames) * 2, 0);
    // A packet without data is taken as silence rather than read through a null pointer.
    if (frames > 0 && (flags & wasapi::AUDCLNT_BUFFERFLAGS_SILENT) == 0 && data != nullptr) {
      std::memcpy(chunk.samples.data(), data, chunk.samples.size() * sizeof(int16_t));
    }
    hr = r.capture_client->ReleaseBuffer(frames);
    if (mf::failed(hr)) {
      offer(chunks, joined);
      return base::fail(audio_error(hr));
    }

    if ((flags & wasapi::AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0) {
      chunk.start = to_frames(static_cast<int64_t>(qpc_position));
    } else {
      // The packet is taken to end now.
      chunk.start = to_frames(audio_clock_now(frequency)) - frames;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!joined.samples.empty() && joined.end() == chunk.start &&
        joined.samples.size() / 2 + chunk.samples.size() / 2 <= kMaxChunkFrames && now - joined_since < kMaxJoinTime) {
      joined.samples.insert(joined.samples.end(), chunk.samples.begin(), chunk.samples.end());
    } else {
      offer(chunks, joined);
      joined = std::move(chunk);
      joined_since = now;
    }
  }
}

CaptureResult run_capture(AudioSourceKind kind, base::Sender<AudioChunk>& chunks, base::Sender<StartReport>& report,
                          const base::StopFlag& stop, CaptureResources& r) {
  auto frequency = set_up(kind, r);
  if (!frequency) return tl::unexpected(std::move(frequency).error());
  if (!report.try_send(StartReport{})) return base::fail("sending on a closed channel");
  for (;;) {
    if (stop->load()) {
      HRESULT hr = r.client->Stop();
      if (mf::failed(hr)) return base::fail(audio_error(hr));
      r.release();
      return {};
    }
    if (wasapi::WaitForSingleObject(r.event, kEventWaitMs) == wasapi::WAIT_FAILED) {
      return base::fail("audio event failed");
    }
    auto read = read_packets(r, *frequency, chunks);
    if (!read) return read;
  }
}

// The body of "tovra-mic" and "tovra-output".
void audio_capture_thread(base::Sender<AudioChunk> chunks, base::Sender<StartReport> report, base::StopFlag stop,
                          AudioSourceKind kind, std::shared_ptr<std::optional<CaptureResult>> result) {
  HRESULT hr = mf::CoInitializeEx(nullptr, mf::COINIT_MULTITHREADED);
  if (mf::failed(hr)) {
    *result = base::fail(audio_error(hr));
    return;
  }
  CaptureResources resources;
  CaptureResult outcome = run_capture(kind, chunks, report, stop, resources);
  resources.release();
  if (!outcome) {
    // Nobody listens once the capture has started, and the send fails at once then.
    [[maybe_unused]] auto unheard = report.try_send(StartReport{outcome.error().chain()});
  }
  mf::CoUninitialize();
  *result = std::move(outcome);
}

// Drops the chunks of `pending` that end at or before `position`.
void drop_ended(std::deque<AudioChunk>& pending, int64_t position) {
  std::erase_if(pending, [&](const AudioChunk& chunk) { return chunk.end() <= position; });
}

}  // namespace

int64_t audio_clock_now(int64_t counter_frequency) {
  wasapi::LONGLONG counter = 0;
  wasapi::QueryPerformanceCounter(&counter);
  return scale(counter, kTicksPerSecond, counter_frequency);
}

AudioCapture::AudioCapture(base::Receiver<AudioChunk> chunks, base::StopFlag stop)
    : chunks(std::move(chunks)),
      stop(std::move(stop)),
      result(std::make_shared<std::optional<CaptureResult>>()) {}

AudioCapture::AudioCapture(AudioCapture&& other) noexcept
    : chunks(std::move(other.chunks)),
      pending(std::move(other.pending)),
      stop(std::move(other.stop)),
      thread(std::exchange(other.thread, std::nullopt)),
      result(std::move(other.result)),
      delivered_until(other.delivered_until) {}

AudioCapture::~AudioCapture() {
  if (stop) stop->store(true);
  if (thread) {
    thread->join();
    thread.reset();
  }
}

base::Result<StartingCapture> begin_audio_capture(AudioSourceKind kind) {
  auto stop = base::make_stop_flag();
  auto [chunk_sender, chunk_receiver] = base::bounded_channel<AudioChunk>(kAudioQueueChunks);
  auto [report_sender, report_receiver] = base::bounded_channel<StartReport>(1);
  StartingCapture starting{AudioCapture(std::move(chunk_receiver), stop), std::move(report_receiver)};

  const char* name = kind == AudioSourceKind::Microphone ? "tovra-mic" : "tovra-output";
  auto thread = base::Thread::spawn(
      name, [chunks = std::move(chunk_sender), report = std::move(report_sender), stop, kind,
             result = starting.capture.result]() mutable {
        audio_capture_thread(std::move(chunks), std::move(report), std::move(stop), kind, std::move(result));
      });
  if (!thread) return tl::unexpected(std::move(thread).error());
  starting.capture.thread = std::move(*thread);
  return starting;
}

base::Result<bool> wait_for_start(StartingCapture& starting, base::TimePoint deadline) {
  auto report = starting.report.recv_until(deadline);
  if (!report && report.error() == base::RecvError::Timeout) return false;
  if (!report) return base::fail("receiving on a closed channel");
  if (report->failure) return base::fail(std::move(*report->failure));
  return true;
}

EarlyAudio open_early_audio(bool microphone, bool playback) {
  EarlyAudio early;
  wasapi::LONGLONG frequency = 1;
  if (wasapi::QueryPerformanceFrequency(&frequency) && frequency > 0) early.counter_frequency = frequency;
  for (auto [chosen, kind, slot] : {std::tuple{microphone, AudioSourceKind::Microphone, &early.microphone},
                                    std::tuple{playback, AudioSourceKind::Playback, &early.playback}}) {
    if (!chosen) continue;
    // A source that cannot be opened now is tried again, and reported, by the recording.
    if (auto begun = begin_audio_capture(kind)) slot->emplace(std::move(*begun));
  }
  return early;
}

void keep_recent(EarlyAudio& early) {
  const int64_t keep_from = to_frames(audio_clock_now(early.counter_frequency) - kPendingKeep);
  for (std::optional<StartingCapture>* slot : {&early.microphone, &early.playback}) {
    if (!*slot) continue;
    AudioCapture& capture = (*slot)->capture;
    // A source that has ended is left as it is: the recording finds out why.
    for (auto chunk = capture.chunks.try_recv(); chunk; chunk = capture.chunks.try_recv()) {
      capture.delivered_until = std::max(capture.delivered_until.value_or(chunk->end()), chunk->end());
      capture.pending.push_back(std::move(*chunk));
    }
    drop_ended(capture.pending, keep_from);
  }
}

void let_go(EarlyAudio& early, base::Reaper& reaper) {
  for (std::optional<StartingCapture>* slot : {&early.microphone, &early.playback}) {
    if (!*slot) continue;
    AudioCapture& capture = (*slot)->capture;
    if (capture.stop) capture.stop->store(true);
    if (capture.thread) {
      reaper.adopt(std::move(*capture.thread));
      capture.thread.reset();
    }
    slot->reset();
  }
}

base::Result<AudioCapture> start_audio_capture(AudioSourceKind kind) {
  StartingCapture starting = TRY(begin_audio_capture(kind));
  auto report = starting.report.recv();
  if (!report) return base::fail("receiving on a closed channel");
  if (report->failure) return base::fail(std::move(*report->failure));
  return std::move(starting.capture);
}

base::Result<void> drain_audio(std::vector<AudioCapture>& captures) {
  for (AudioCapture& capture : captures) {
    for (;;) {
      auto chunk = capture.chunks.try_recv();
      if (chunk) {
        capture.delivered_until = std::max(capture.delivered_until.value_or(chunk->end()), chunk->end());
        capture.pending.push_back(std::move(*chunk));
        continue;
      }
      if (chunk.error() != base::RecvError::Closed) break;
      // The thread has ended and everything it queued is in `pending`.
      if (!capture.thread) return base::fail("audio device disconnected");
      capture.thread->join();
      capture.thread.reset();
      if (!capture.result || !*capture.result) return base::fail("audio thread stopped");
      if (!**capture.result) return tl::unexpected((*capture.result)->error());
      return base::fail("audio device disconnected");
    }
  }
  return {};
}

int64_t held_from(const AudioTimeline& timeline, int64_t clock) {
  int64_t from = to_frames(clock - kPendingKeep);
  if (!timeline.windows.empty()) {
    from = std::min(from, timeline.windows.front().capture_start);
  } else if (timeline.estimate) {
    // Audio captured while no frame was written (a gap in the picture, frames lost on the
    // way) lies past the scheduled audio; the frames that follow place it.
    from = std::min(from, timeline.next_position + to_frames(*timeline.estimate - kPendingKeep));
  }
  return std::max(from, to_frames(clock - kLongestAudioAhead));
}

base::Result<void> hold_audio(AudioTimeline& timeline, std::vector<AudioCapture>& captures, int64_t clock) {
  TRY(drain_audio(captures));
  const int64_t keep_from = held_from(timeline, clock);
  for (AudioCapture& capture : captures) {
    while (!capture.pending.empty() && capture.pending.front().end() <= keep_from) capture.pending.pop_front();
  }
  return {};
}

namespace {

// Appends windows of at most 4 800 frames from `next_position` up to `end`, placed by the
// estimate, which is set.
void append_windows(AudioTimeline& timeline, int64_t end) {
  const int64_t offset = to_frames(*timeline.estimate);
  while (timeline.next_position < end) {
    const int64_t n = std::min(end - timeline.next_position, kMaxWindowFrames);
    timeline.windows.push_back(AudioWindow{
        .capture_start = timeline.next_position + offset,
        .media_position = timeline.next_position,
        .length = n,
    });
    timeline.next_position += n;
  }
}

}  // namespace

base::Result<void> schedule_audio(AudioTimeline& timeline, int64_t frame_clock, int64_t sample_time,
                                  int64_t frame_duration) {
  const int64_t err = frame_clock - sample_time;
  // An estimate cleared after audio was scheduled is a resume: the audio that follows was
  // captured later than the audio before it, and the step between the two is faded.
  if (!timeline.estimate && timeline.next_position > 0 && !timeline.fade_at) timeline.fade_at = timeline.next_position;
  if (!timeline.estimate) {
    timeline.estimate = err;
  } else {
    *timeline.estimate += std::clamp<int64_t>((err - *timeline.estimate) / kEstimateDamping, -kEstimateStep, kEstimateStep);
  }
  const int64_t end = to_frames(sample_time + frame_duration);
  if (end - timeline.next_position > to_frames(kLongestAudioAhead)) {
    return base::fail("camera timestamp jumped during recording");
  }
  append_windows(timeline, end);
  return {};
}

void schedule_audio_until(AudioTimeline& timeline, int64_t clock) {
  if (!timeline.estimate) return;
  const int64_t end = std::min(to_frames(clock - *timeline.estimate),
                               timeline.next_position + to_frames(kLongestAudioAhead));
  append_windows(timeline, end);
}

namespace {

// Whether every source has delivered its audio up to `position`: its latest chunk ends there
// or later.
bool delivered(const std::vector<AudioCapture>& captures, int64_t position) {
  for (const AudioCapture& capture : captures) {
    std::optional<int64_t> until = capture.delivered_until;
    if (!capture.pending.empty()) until = std::max(until.value_or(INT64_MIN), capture.pending.back().end());
    if (!until || *until < position) return false;
  }
  return true;
}

// One window's samples: each source's overlap summed, divided by the sources, saturated.
std::vector<int16_t> mix_window(const AudioWindow& w, std::vector<AudioCapture>& captures, int64_t sources) {
  std::vector<int32_t> sums(static_cast<size_t>(w.length) * 2, 0);
  const int64_t window_end = w.capture_start + w.length;
  for (AudioCapture& capture : captures) {
    while (!capture.pending.empty() && capture.pending.front().end() <= w.capture_start) {
      capture.pending.pop_front();
    }
    for (const AudioChunk& chunk : capture.pending) {
      const int64_t from = std::max(w.capture_start, chunk.start);
      const int64_t to = std::min(window_end, chunk.end());
      for (int64_t frame = from; frame < to; ++frame) {
        const size_t out = static_cast<size_t>(frame - w.capture_start) * 2;
        const size_t in = static_cast<size_t>(frame - chunk.start) * 2;
        sums[out] += chunk.samples[in];
        sums[out + 1] += chunk.samples[in + 1];
      }
    }
  }
  std::vector<int16_t> out(sums.size());
  for (size_t i = 0; i < sums.size(); ++i) {
    out[i] = static_cast<int16_t>(std::clamp<int32_t>(sums[i] / static_cast<int32_t>(sources), -32'768, 32'767));
  }
  return out;
}

// Moves the start of `samples` from `last` (the sample written before them) toward their own
// values over the fade, so the step between the two becomes a short slope.
void fade_from(const std::array<int16_t, 2>& last, std::vector<int16_t>& samples) {
  const int64_t frames = static_cast<int64_t>(samples.size() / 2);
  const int64_t length = std::min(kFadeFrames, frames);
  for (size_t channel = 0; channel < 2; ++channel) {
    const int32_t step = int32_t{last[channel]} - int32_t{samples[channel]};
    for (int64_t n = 0; n < length; ++n) {
      int16_t& value = samples[static_cast<size_t>(n) * 2 + channel];
      const int64_t shifted = value + step * (kFadeFrames - n) / (kFadeFrames + 1);
      value = static_cast<int16_t>(std::clamp<int64_t>(shifted, -32'768, 32'767));
    }
  }
}

base::Result<void> write_window(mf::IMFSinkWriter* writer, uint32_t stream, const AudioWindow& w,
                                const std::vector<int16_t>& samples) {
  const auto bytes = static_cast<mf::DWORD>(samples.size() * sizeof(int16_t));
  ComPtr<mf::IMFMediaBuffer> buffer;
  HRESULT hr = mf::MFCreateMemoryBuffer(bytes, buffer.GetAddressOf());
  if (mf::failed(hr)) return base::fail(media_error(hr));
  if (!buffer) return base::fail(media_error(mf::E_POINTER));
  mf::BYTE* data = nullptr;
  hr = buffer->Lock(&data, nullptr, nullptr);
  if (mf::failed(hr)) return base::fail(media_error(hr));
  if (data == nullptr) {
    buffer->Unlock();
    return base::fail(media_error(mf::E_POINTER));
  }
  std::memcpy(data, samples.data(), bytes);
  hr = buffer->Unlock();
  if (mf::failed(hr)) return base::fail(media_error(hr));
  hr = buffer->SetCurrentLength(bytes);
  if (mf::failed(hr)) return base::fail(media_error(hr));

  ComPtr<mf::IMFSample> sample;
  hr = mf::MFCreateSample(sample.GetAddressOf());
  if (mf::failed(hr)) return base::fail(media_error(hr));
  if (!sample) return base::fail(media_error(mf::E_POINTER));
  hr = sample->AddBuffer(buffer.Get());
  if (mf::failed(hr)) return base::fail(media_error(hr));
  const int64_t time = w.media_position * kTicksPerSecond / kSampleRate;
  const int64_t end = (w.media_position + w.length) * kTicksPerSecond / kSampleRate;
  hr = sample->SetSampleTime(time);
  if (mf::failed(hr)) return base::fail(media_error(hr));
  hr = sample->SetSampleDuration(end - time);
  if (mf::failed(hr)) return base::fail(media_error(hr));
  hr = writer->WriteSample(stream, sample.Get());
  if (mf::failed(hr)) return base::fail(media_error(hr));
  return {};
}

}  // namespace

base::Result<void> wait_for_audio(const AudioTimeline& timeline, std::vector<AudioCapture>& captures,
                                  base::TimePoint deadline) {
  for (;;) {
    TRY(drain_audio(captures));
    if (timeline.windows.empty()) return {};
    const AudioWindow& last = timeline.windows.back();
    if (delivered(captures, last.capture_start + last.length) || std::chrono::steady_clock::now() >= deadline) {
      return {};
    }
    std::this_thread::sleep_for(kAudioPoll);
  }
}

base::Result<void> mix_audio(AudioTimeline& timeline, std::vector<AudioCapture>& captures, mf::IMFSinkWriter* writer,
                             std::optional<uint32_t> audio_stream, int64_t clock, bool final) {
  const int64_t now = to_frames(clock - kCaptureSlack);
  const int64_t given_up = to_frames(clock - kLateAudioWait);
  const int64_t sources = std::max<int64_t>(1, static_cast<int64_t>(captures.size()));
  while (!timeline.windows.empty()) {
    const AudioWindow& w = timeline.windows.front();
    const int64_t end = w.capture_start + w.length;
    if (!final && (end > now || (end > given_up && !delivered(captures, end)))) {
      for (AudioCapture& capture : captures) drop_ended(capture.pending, w.capture_start);
      return {};
    }
    std::vector<int16_t> samples = mix_window(w, captures, sources);
    if (timeline.fade_at && *timeline.fade_at == w.media_position) {
      if (timeline.last_sample) fade_from(*timeline.last_sample, samples);
      timeline.fade_at.reset();
    }
    if (!audio_stream || writer == nullptr) return base::fail("audio stream unavailable");
    TRY(write_window(writer, *audio_stream, w, samples));
    timeline.last_sample = {samples[samples.size() - 2], samples[samples.size() - 1]};
    timeline.windows.pop_front();
  }
  // The final call's clock 0 keeps everything.
  const int64_t keep_from = held_from(timeline, clock);
  for (AudioCapture& capture : captures) drop_ended(capture.pending, keep_from);
  return {};
}

}  // namespace audio
