// MP4 recording of the phone's H.264 stream, passed through unchanged, with an optional AAC
// track mixed from the microphone and the computer's playback.
//
// The video worker owns the `Recorder`: it calls `start_recording` on a key frame while
// `CaptureState::recording` is set, offers every later frame without waiting, and ends the
// recording with `finish_in_background`, which never waits for the recording thread. The
// thread "tovra-record" owns the file, the sink writer and the audio captures; it reports
// through `CaptureState` (clip time, `recording_started`, `recording`, the notice) and one
// stderr line on failure. The record's recording fields are written only while the recording
// owns them (`RecordingClaim`): once the worker lets a recording go, a newer one may run.
//
// A chosen audio source that cannot start within 8 s is left out and the video recorded; a
// key frame whose picture size differs from the file's ends the clip, and the recording goes
// on in a new file. Audio goes on through gaps in the video: what was captured while no frame
// came is placed by the frames that follow. Audio threads that do not stop in time (a sound
// server that does not answer) are left to `CaptureState::stopping_audio`.
//
// Offering a frame (`offer`) answers:
//   - `Behind`: storage could not keep up: the started recording thread fell 32 frames
//     further behind than it has been since it started, or its start outlasted the queue;
//   - `Closed`: the recording thread has ended by itself (a failure, or an audio source that
//     stopped) and has already set its own notice, which must stay.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/audio/audio_capture.h"
#include "app/src/capture/capture_state.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/thread.h"
#include "net/src/secure/control.h"
#include "net/src/secure/media.h"

namespace capture {

// Frames a running recording thread may fall behind.
inline constexpr size_t kRecordQueueFrames = 32;
// Frames wait for a recording thread that is still starting (COM, Media Foundation, the audio
// captures, the file) for up to this many seconds of the stream, on top of the 32.
inline constexpr uint32_t kRecordStartSeconds = 10;

// One message of the recording queue.
struct RecordedFrame {
  // One H.264 access unit exactly as the phone sent it.
  std::vector<uint8_t> data;
  // The recorder reads `timestamp_us`, `frame_id` and `keyframe`.
  net::MediaHeader header;
  // `CaptureState::recording_paused` when the worker handed the frame over.
  bool paused = false;
  // `audio_clock_now(counter_frequency)` when the worker handed the frame over (100 ns).
  int64_t clock = 0;
};

// How the video worker ended a recording: the moment, on the clock of `RecordedFrame::clock`,
// up to which the recording ran, and why when the user did not end it (the notice says so).
struct RecordingEnd {
  int64_t clock = 0;
  std::optional<std::string> reason;
};

// What the recording thread tells its recorder: frames taken from the queue, that its file is
// open, and that it has finished (its last step); and what the worker tells the thread when
// it lets the recording go.
struct RecordingProgress {
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> started{false};
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  // Set before the queue closes.
  base::Guarded<std::optional<RecordingEnd>> end;
};

// One running recording. Dropping it closes the queue, then waits for the recording thread
// to write the queued frames, mix the last audio, finish the file and set its notice.
struct Recorder {
  enum class Offer { Taken, Behind, Closed };

  Recorder(base::Sender<RecordedFrame> sender, std::shared_ptr<CaptureState> capture, int64_t counter_frequency,
           base::Thread thread, std::shared_ptr<RecordingProgress> progress, uint64_t id);
  Recorder(Recorder&& other) noexcept;
  Recorder& operator=(Recorder&& other) noexcept;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // The queue's only sender; empty once the recorder was dropped or moved from.
  std::optional<base::Sender<RecordedFrame>> sender;
  std::shared_ptr<CaptureState> capture;
  // The performance-counter frequency read at start; the worker stamps frames with
  // `audio::audio_clock_now(counter_frequency)`.
  int64_t counter_frequency = 0;
  std::optional<base::Thread> thread;
  std::shared_ptr<RecordingProgress> progress;
  // This recording's claim on the capture record's recording fields (`RecordingClaim`).
  uint64_t id = 0;

  // Hands `frame` to the recording thread without waiting.
  Offer offer(RecordedFrame frame);

  // Closes the queue and returns at once: the recording thread writes what is queued, keeps
  // the audio captured up to `end->clock` and finishes the file alone, no longer touching the
  // record's recording fields, whose clip state it empties now; its notice gives
  // `end->reason`. Its handle joins `capture->finishing_recordings`, after joining the ones
  // there that are done.
  void finish_in_background(std::optional<RecordingEnd> end = std::nullopt);

 private:
  void finish();

  // Frames offered and taken into the queue.
  uint64_t sent_ = 0;
  // The fewest frames waiting at an offer since the recording thread started.
  std::optional<uint64_t> fewest_waiting_;
};

// Starts the thread "tovra-record" for a stream of `codec` at `width`x`height`, `fps` frames
// per second, with the audio sources chosen in `capture`, taking over those of `early` that
// were opened ahead. Fails with "recording currently needs H.264" for another codec, or when
// no file path, counter frequency or thread can be had; nothing is written and no notice is
// set then, and `early` is let go to `capture->stopping_audio`.
[[nodiscard]] base::Result<Recorder> start_recording(net::Codec codec, uint32_t width, uint32_t height, uint32_t fps,
                                                     std::shared_ptr<CaptureState> capture,
                                                     std::optional<audio::EarlyAudio> early = std::nullopt);

}  // namespace capture
