// Audio capture for recordings: the microphone and the computer's playback, each read by its
// own thread ("tovra-mic", "tovra-output") from the audio engine at 48 kHz 16-bit stereo,
// and mixed by the recording thread into the PCM of the clip's AAC track.
//
// Every time here is on the performance-counter clock: `audio_clock_now` gives it in 100-ns
// units, audio positions are the same clock in 48 kHz sample frames. The video worker
// stamps each recorded frame with `audio_clock_now`, which is how video and audio meet.
//
// Threads: a capture thread owns its COM apartment and audio client and only sends chunks;
// the recording thread owns the `AudioCapture` handles, `pending`, the `AudioTimeline`, and
// calls `drain_audio` and `mix_audio`.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/reaper.h"
#include "base/thread.h"
#include "platform/mf/sink_writer.h"

namespace audio {

enum class AudioSourceKind { Microphone, Playback };

// Chunks a capture thread may queue before the recording thread takes them.
inline constexpr size_t kAudioQueueChunks = 192;
// The longest window: 100 ms of sample frames.
inline constexpr int64_t kMaxWindowFrames = 4'800;
inline constexpr int64_t kSampleRate = 48'000;
// How far a recording's audio may run ahead of its video (100 ns): audio captured while no
// frame comes is held this long for the frames that follow, and a frame may place audio up to
// this far past what was scheduled before it. It covers the longest gap in the picture that a
// recording goes through, with time to spare.
inline constexpr int64_t kLongestAudioAhead = 120'000'000;
// How long (100 ns) the mix waits for a source whose audio arrives late.
inline constexpr int64_t kLateAudioWait = 10'000'000;

// One packet of captured audio.
struct AudioChunk {
  // Interleaved stereo (left, right), 48 kHz; twice as many values as sample frames.
  std::vector<int16_t> samples;
  // The first sample frame's position on the performance-counter clock, in 48 kHz units.
  // The chunk covers [start, start + samples.size() / 2).
  int64_t start = 0;

  int64_t end() const { return start + static_cast<int64_t>(samples.size() / 2); }
};

// The thread's result: success, or the error that ended it.
using CaptureResult = base::Result<void>;

// The recording thread's handle of one running source. Dropping it sets `stop` and joins the
// thread (at most one 40 ms wait, the pending packets and the stream's Stop), discarding the
// thread's result.
struct AudioCapture {
  AudioCapture(base::Receiver<AudioChunk> chunks, base::StopFlag stop);
  AudioCapture(AudioCapture&& other) noexcept;
  AudioCapture& operator=(AudioCapture&&) = delete;
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;
  ~AudioCapture();

  base::Receiver<AudioChunk> chunks;
  // Taken from `chunks` and not yet mixed away, oldest first.
  std::deque<AudioChunk> pending;
  base::StopFlag stop;
  // The capture thread; its result is kept in `result` when it ends. Empty once taken.
  std::optional<base::Thread> thread;
  // Written by the capture thread just before it ends; read after the join.
  std::shared_ptr<std::optional<CaptureResult>> result;
  // The end of the latest audio taken from `chunks` (48 kHz frames); none before the first.
  std::optional<int64_t> delivered_until;
};

// One stretch of audio to write.
struct AudioWindow {
  // Start on the performance-counter clock, in 48 kHz samples.
  int64_t capture_start = 0;
  // Start on the file's timeline, in 48 kHz samples.
  int64_t media_position = 0;
  // Sample frames, 1 to 4 800.
  int64_t length = 0;
  bool operator==(const AudioWindow&) const = default;
};

// The recording thread's audio schedule.
struct AudioTimeline {
  // The smoothed difference between the frame clock and the file's video time (100 ns).
  std::optional<int64_t> estimate;
  // Windows in file order, oldest first.
  std::deque<AudioWindow> windows;
  // The file-timeline position (48 kHz samples) up to which windows have been appended.
  int64_t next_position = 0;
  // Where audio captured after a resume joins the audio before it (file position): the window
  // starting there fades from the last written sample.
  std::optional<int64_t> fade_at;
  // The last sample frame written (left, right).
  std::optional<std::array<int16_t, 2>> last_sample;
};

// The performance counter in 100-ns units: counter × 10 000 000 / frequency.
int64_t audio_clock_now(int64_t counter_frequency);

// Starts the capture thread of `kind` and waits for its start report. Fails with the text of
// the thread's failure (its whole chain), or the closed-channel error when the thread ended
// without a report.
[[nodiscard]] base::Result<AudioCapture> start_audio_capture(AudioSourceKind kind);

// The start report: no failure text means the capture started.
struct StartReport {
  std::optional<std::string> failure;
};

// A capture whose thread is starting, and where its start report comes.
struct StartingCapture {
  AudioCapture capture;
  base::Receiver<StartReport> report;
};

// `start_audio_capture` in two steps, so that several sources start side by side and a caller
// can give up waiting: starts the thread, then `wait_for_start` waits until `deadline` for its
// report: true once started, false when still starting, or the failure as above.
[[nodiscard]] base::Result<StartingCapture> begin_audio_capture(AudioSourceKind kind);
[[nodiscard]] base::Result<bool> wait_for_start(StartingCapture& starting, base::TimePoint deadline);

// The chosen sources opened ahead of a recording, when it is asked for and before its first
// key frame, so that their audio runs by the time the clip starts: a sound server takes a
// while to deliver a new stream's first audio. Whoever holds them takes their audio now and
// then (`keep_recent`); the recording takes them over. A source that could not be opened is
// missing here, and the recording tries it again and reports it.
struct EarlyAudio {
  std::optional<StartingCapture> microphone;
  std::optional<StartingCapture> playback;
  int64_t counter_frequency = 1;
};

// Opens the chosen sources without waiting for their start.
[[nodiscard]] EarlyAudio open_early_audio(bool microphone, bool playback);

// Takes what the sources have captured, so that no queue fills, and keeps the last 200 ms.
void keep_recent(EarlyAudio& early);

// Asks the sources to stop and hands their threads to `reaper` without waiting: a sound
// server that does not answer may hold them.
void let_go(EarlyAudio& early, base::Reaper& reaper);

// Moves every queued chunk into `pending`; the error of the first source whose thread has
// ended ("audio thread stopped" when it ended abnormally, "audio device disconnected" when it
// ended with success or has no thread).
[[nodiscard]] base::Result<void> drain_audio(std::vector<AudioCapture>& captures);

// While no frame comes: takes every queued chunk, so that no source's queue fills, and keeps
// what a later frame may still place (`held_from`). Fails like `drain_audio`.
[[nodiscard]] base::Result<void> hold_audio(AudioTimeline& timeline, std::vector<AudioCapture>& captures,
                                            int64_t clock);

// The earliest captured position (48 kHz frames) that a later frame may still place, with
// `clock` the performance-counter clock now: the first waiting window's start; with none
// waiting, where the next window would start while the A/V estimate holds; 200 ms to spare,
// and never further back than kLongestAudioAhead before `clock`. Without an estimate (before
// the first frame, or while the recording is paused) only the last 200 ms are kept.
int64_t held_from(const AudioTimeline& timeline, int64_t clock);

// Schedules audio under the video sample just written at `sample_time` (100 ns) for
// `frame_duration`, whose frame carried `frame_clock`: moves the A/V estimate toward
// `frame_clock` − `sample_time` by at most 10 µs, then appends windows of at most 4 800
// frames up to the sample's end. Fails with "camera timestamp jumped during recording" when
// that end lies more than kLongestAudioAhead past what was scheduled before.
[[nodiscard]] base::Result<void> schedule_audio(AudioTimeline& timeline, int64_t frame_clock, int64_t sample_time,
                                                int64_t frame_duration);

// At the end of a recording that went on after its last frame (its picture lost, or stopped
// during a gap): schedules the audio captured up to `clock` under the file's end, as far as
// the estimate places it and at most kLongestAudioAhead past what was scheduled. Nothing
// without an estimate.
void schedule_audio_until(AudioTimeline& timeline, int64_t clock);

// Mixes and writes every window whose audio is captured, or every window when `final`, then
// prunes `pending` to what a later frame may still place (`held_from`). A window's audio is
// captured once its end lies 60 ms before `clock` and every source has delivered audio past
// it; a source that delivers late (a sound server that buffers its start, or stalls) is
// waited for up to kLateAudioWait, and its missing audio is silence after that. Fails with "audio stream
// unavailable" when there is no `audio_stream`, or with a failed Media Foundation call.
// At the end of a recording: takes the sources' audio until every source has delivered past
// the last scheduled window, or until `deadline`. Fails like `drain_audio`.
[[nodiscard]] base::Result<void> wait_for_audio(const AudioTimeline& timeline, std::vector<AudioCapture>& captures,
                                                base::TimePoint deadline);

[[nodiscard]] base::Result<void> mix_audio(AudioTimeline& timeline, std::vector<AudioCapture>& captures,
                                           mf::IMFSinkWriter* writer, std::optional<uint32_t> audio_stream,
                                           int64_t clock, bool final);

}  // namespace audio
