// The records shared by the video worker, the photo and recording threads and the UI thread.
//
// Nobody sends the worker commands: the UI sets flags and reads records, and the worker
// writes the status it sees. Every record is reference-counted and lives as long as its last
// holder. Each guarded field has its own mutex, taken for short work only and never two at a
// time. The flags are single atomic booleans.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/mutex.h"
#include "base/reaper.h"
#include "base/thread.h"

namespace capture {

struct StreamFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  bool operator==(const StreamFormat&) const = default;
};

// The video status as the UI shows it. The worker writes it; the shell's tick copies the
// whole record once per UI frame.
struct PipelineStatus {
  std::optional<std::string> source_label;
  std::optional<std::string> status_text;
  std::optional<StreamFormat> stream_format;
  uint64_t frames = 0;
  float fps = 0.0f;
  float latency_ms = 0.0f;
  bool live = false;
  bool camera = false;
  bool operator==(const PipelineStatus&) const = default;
};

// One record behind one mutex.
using SharedStatus = std::shared_ptr<base::Guarded<PipelineStatus>>;

struct Notice {
  base::TimePoint set_at;
  std::string text;
  bool operator==(const Notice&) const = default;
};

struct AudioSources {
  bool microphone = false;
  bool playback = false;
  bool operator==(const AudioSources&) const = default;
};

// Which recording owns the capture record's recording fields (`recording` as its thread
// clears it, `recording_started`, `clip_time`). Each recording claims its own identity when it
// starts; once the worker lets go of it, its thread may still finish its file but no longer
// touches those fields, which a newer recording may own by then.
class RecordingClaim {
 public:
  // A new identity, which now owns the fields.
  uint64_t claim();
  // Runs `write` while `id` owns the fields and says whether it did. The claim's lock is held
  // around `write`, which may take the record's guards (never the other way round).
  template <typename F>
  bool while_owner(uint64_t id, F&& write) {
    base::MutexLock lock(mutex_);
    if (id == 0 || owner_ != id) return false;
    std::forward<F>(write)();
    return true;
  }
  // `id` no longer owns the fields (when it did); runs `write` first in that case.
  template <typename F>
  bool let_go(uint64_t id, F&& write) {
    base::MutexLock lock(mutex_);
    if (id == 0 || owner_ != id) return false;
    std::forward<F>(write)();
    owner_ = 0;
    return true;
  }

 private:
  base::Mutex mutex_;
  uint64_t owner_ GUARDED_BY(mutex_) = 0;  // 0: none
  uint64_t last_ GUARDED_BY(mutex_) = 0;
};

// The capture record, created with every field empty, zero or false.
struct CaptureState {
  // `clock` stamps notices and times a recording's wait for its audio sources; it must outlive
  // the record.
  explicit CaptureState(const base::Clock& clock = base::steady_clock()) : clock(clock) {}
  CaptureState(const CaptureState&) = delete;
  CaptureState& operator=(const CaptureState&) = delete;

  // The newest photo save thread. The worker's grab stores it; shutdown_capture joins it.
  base::Guarded<std::optional<base::Thread>> photo_thread;
  // Recording threads the worker has let go; shutdown_capture joins them.
  base::Reaper finishing_recordings;
  // Audio capture threads a recording asked to stop and could not wait for: a sound server
  // that does not answer holds them. shutdown_capture waits for them only briefly.
  base::Reaper stopping_audio;
  // One notice at a time; set_notice replaces it.
  base::Guarded<std::optional<Notice>> notice;
  // The clip's length in 100-nanosecond units, written by the recording thread.
  std::atomic<int64_t> clip_time{0};
  base::Guarded<std::optional<base::TimePoint>> recording_started;
  base::Guarded<AudioSources> audio_sources;
  // Set by the "photo" action; the worker takes it by exchanging it with false.
  std::atomic<bool> photo_requested{false};
  std::atomic<bool> recording{false};
  std::atomic<bool> recording_paused{false};
  // True from the start of a photo grab until the grab fails or its save thread has set its
  // notice; makes photos strictly one at a time.
  std::atomic<bool> photo_busy{false};
  // The recording whose thread may write `recording`, `recording_started` and `clip_time`.
  RecordingClaim recording_claim;

  const base::Clock& clock;
};

// Replaces the notice with {now, text}. The last call wins and restarts the notice's age.
void set_notice(CaptureState& capture, std::string_view text);
void set_notice(CaptureState& capture, std::string&& text);
void set_notice(CaptureState& capture, const char* text);
// Removes the notice when it still reads `text`; a newer one stays.
void clear_notice(CaptureState& capture, std::string_view text);

// Said from the record press until the clip's first frame is written.
inline constexpr const char* kStartingRecordingNotice = "starting recording\xE2\x80\xA6";

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Everything the worker shares with the rest of the program.
struct CaptureShares {
  SharedStatus status;
  std::shared_ptr<CaptureState> capture;
  SharedFlag paused;
  SharedFlag mirror;
  SharedFlag stop;
};

// How long a quit waits for the audio capture threads of finished recordings.
inline constexpr base::Duration kAudioStopAtExit = std::chrono::milliseconds(1500);

// Start-up's fresh records: all empty; `paused` as start-up saw "--paused", `mirror` and
// `stop` false.
CaptureShares make_capture_shares(bool paused, const base::Clock& clock = base::steady_clock());

// The owner of the video worker, held by the application's root state. Dropping it runs
// shutdown_capture, so a running worker, a recording and a photo being written all finish
// before it returns.
struct CaptureController {
  // The worker's body: the thread "tovra-video" runs it with its own share of the records.
  using WorkerBody = std::function<void(CaptureShares)>;
  using ThreadStarter = std::function<base::Result<base::Thread>(std::string name, std::function<void()> body)>;

  CaptureController(CaptureShares shares, std::optional<base::Thread> worker);
  CaptureController(const CaptureController&) = delete;
  CaptureController& operator=(const CaptureController&) = delete;
  ~CaptureController();

  // Starts the thread "tovra-video" running `body`; fails when the thread cannot start.
  [[nodiscard]] static base::Result<std::unique_ptr<CaptureController>> start(
      CaptureShares shares, WorkerBody body, const ThreadStarter& start_thread = base::Thread::spawn);

  SharedStatus status;
  std::shared_ptr<CaptureState> capture;
  SharedFlag paused;
  SharedFlag mirror;
  SharedFlag stop;
  std::optional<base::Thread> worker;
  // Cuts the worker's wait for its next link event short, so that it sees `stop` at once even
  // while it waits long between phones; none when nobody set it.
  std::function<void()> wake_worker;
};

// Sets `stop`, wakes the worker, joins it, then joins the newest photo save thread, taken out of
// its slot first, and the recording threads still finishing; gives audio capture threads held up
// by the sound server until kAudioStopAtExit after the call, then lets them run on with the
// process's end. Safe to call more than once.
void shutdown_capture(CaptureController& controller);

}  // namespace capture
