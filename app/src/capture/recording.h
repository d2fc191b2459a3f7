// MP4 recording of the phone's H.264 stream, passed through unchanged, with an optional AAC
// track mixed from the microphone and the computer's playback.
//
// The video worker owns the `Recorder`: it calls `start_recording` on a key frame while
// `CaptureState::recording` is set, offers every later frame to `sender` without waiting, and
// ends the recording only by dropping the recorder. The thread "tovra-record" owns the file,
// the sink writer and the audio captures; it reports through `CaptureState` (clip time,
// `recording_started`, `recording`, the notice) and one stderr line on failure.
//
// Offering a frame (`sender->try_send`) answers:
//   - `SendError::Full`: the recording thread fell 32 frames behind; storage could not keep up;
//   - `SendError::Closed`: the recording thread has ended by itself (a failure, or an audio
//     source that stopped) and has already set its own notice, which must stay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/src/capture/capture_state.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/thread.h"
#include "net/src/secure/control.h"
#include "net/src/secure/media.h"

namespace capture {

// Frames the worker may hand over before the recording thread has taken the first one.
inline constexpr size_t kRecordQueueFrames = 32;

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

// One running recording. Dropping it closes the queue, then waits for the recording thread
// to write the queued frames, mix the last audio, finish the file and set its notice.
struct Recorder {
  Recorder(base::Sender<RecordedFrame> sender, std::shared_ptr<CaptureState> capture, int64_t counter_frequency,
           base::Thread thread);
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

 private:
  void finish();
};

// Starts the thread "tovra-record" for a stream of `codec` at `width`x`height`, `fps` frames
// per second, with the audio sources chosen in `capture`. Fails with "recording currently
// needs H.264" for another codec, or when no file path, counter frequency or thread can be
// had; nothing is written and no notice is set then.
[[nodiscard]] base::Result<Recorder> start_recording(net::Codec codec, uint32_t width, uint32_t height, uint32_t fps,
                                                     std::shared_ptr<CaptureState> capture);

}  // namespace capture
