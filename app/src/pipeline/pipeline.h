// The video worker: the thread "tovra-video" that owns the phone link, registers the virtual
// camera, decodes the phone's frames into the shared frame texture, keeps the pipeline status
// current, takes photos and drives recordings.
//
// Nothing sends the worker commands: it reads the shared flags (`stop`, `paused`, `mirror`,
// the capture record's photo and recording flags) once per cycle and writes the status it
// sees. Every COM, Direct3D and Media Foundation object it makes lives and dies on its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/audio/audio_capture.h"
#include "app/src/capture/capture_state.h"
#include "app/src/capture/photo.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "decode/src/mf/decoder.h"
#include "net/src/lib/link.h"
#include "platform/mf/mf.h"

namespace pipeline {

// The class the virtual camera's media source serves, as the registrar takes it.
inline constexpr char16_t kCameraSourceId[] = u"{C6A2DE11-7726-428F-9EF4-C5F86D12A103}";
inline constexpr char16_t kCameraName[] = u"Tovra";

// Status texts.
inline constexpr char kInstallCameraText[] = "one quick setup left. install the camera component.";
inline constexpr char kCameraNotReadyText[] = "getting your camera ready\xE2\x80\xA6";
inline constexpr char kLostPictureText[] = "lost the picture. reconnect your iphone";
inline constexpr char kInterruptedText[] = "connection interrupted. reconnecting\xE2\x80\xA6";
// "this phone's video mode 720×1280 is not supported".
std::string refused_mode_text(const net::link_event::RefusedMode& mode);
inline constexpr char kStorageSlowNotice[] = "recording storage could not keep up";
// Why a recording ended by itself, for its notice.
inline constexpr char kPictureGapEnd[] = "no picture for 10 s";
inline constexpr char kPhonePausedEnd[] = "phone paused for 10 s";
// Followed by ": " and the reason the registrar gives.
inline constexpr char kCameraUnavailableText[] = "the camera is unavailable to other applications";

// Timings of the cycle.
inline constexpr base::Duration kEventWait = std::chrono::milliseconds(15);
// Between phones only the timers below and a pause need the worker, and the stop wakes it
// (`CaptureController::wake_worker`), so it waits longer for the link's next event: the program
// at rest then stays asleep.
inline constexpr base::Duration kIdleEventWait = std::chrono::seconds(1);
inline constexpr base::Duration kTestPatternSleep = std::chrono::milliseconds(33);
inline constexpr base::Duration kRegistrationRetry = std::chrono::seconds(5);
inline constexpr base::Duration kTraceInterval = std::chrono::seconds(5);
inline constexpr base::Duration kLostPictureAfter = std::chrono::seconds(2);
// A recording goes on through a gap in the picture (a phone out of reach for a moment, or
// pausing itself) and ends only after this long without one.
inline constexpr base::Duration kRecordingPictureGap = std::chrono::seconds(10);

// The worker's view of a running recording. Dropping it ends the recording without waiting:
// the recording thread finishes the file on its own, with the audio up to that moment, and
// shut-down waits for it.
class ActiveRecording {
 public:
  enum class Offer { Taken, Full, Closed };
  virtual ~ActiveRecording() = default;
  // Hands a copy of one frame to the recording without waiting. `Full` when storage could
  // not keep up; `Closed` when its thread has already ended (and set its own notice).
  virtual Offer offer(const net::EncodedFrame& frame, bool recording_paused) = 0;
  // The recording is about to be dropped for `reason`, not at the user's word; its notice
  // says so.
  virtual void ending_because(std::string reason) = 0;
};

// `capture::start_recording` behind the worker's view: frames go into the recorder's queue
// stamped with the performance-counter clock.
[[nodiscard]] base::Result<std::unique_ptr<ActiveRecording>> start_active_recording(
    net::Codec codec, uint32_t width, uint32_t height, uint32_t fps, std::shared_ptr<capture::CaptureState> capture,
    std::optional<audio::EarlyAudio> early);

// What the worker waits on and creates, so that tests can run it with fakes and a manual
// clock. `default_pipeline_hooks` gives the real ones.
struct PipelineHooks {
  enum class Wait { Event, TimedOut, Closed };

  const base::Clock* clock = nullptr;
  // Waits up to `timeout` for one link event (stored in `event`).
  std::function<Wait(base::Receiver<net::LinkEvent>& events, base::Duration timeout, net::LinkEvent& event)>
      wait_event;
  // The test-pattern mode's pause between cycles.
  std::function<void(base::Duration)> sleep;
  std::function<base::Result<std::unique_ptr<decode::Decoder>>(d3d11::ID3D11Device* device, bool hevc,
                                                                uint32_t width, uint32_t height, uint32_t fps)>
      create_decoder;
  std::function<mf::HRESULT(mf::MFVirtualCameraType, mf::MFVirtualCameraLifetime, mf::MFVirtualCameraAccess,
                            mf::LPCWSTR name, mf::LPCWSTR source_id, const mf::GUID* categories, uint32_t count,
                            mf::IMFVirtualCamera** camera)>
      create_virtual_camera;
  std::function<base::Result<std::unique_ptr<ActiveRecording>>(
      net::Codec codec, uint32_t width, uint32_t height, uint32_t fps, std::shared_ptr<capture::CaptureState> capture,
      std::optional<audio::EarlyAudio> early)>
      start_recording;
  // Opens the chosen audio sources ahead of a recording (`audio::open_early_audio`).
  std::function<audio::EarlyAudio(capture::AudioSources sources)> open_audio;
  capture::PhotoSaving photo_saving;
  // What the user runs to install the camera component, when known: a missing class names it.
  std::optional<std::string> camera_setup_command;
  // Whether pictures are published on the phone's beat (see playout.h) rather than as soon
  // as they are decoded: the program's worker does; tests that time each step say so.
  bool publish_on_beat = false;
  // Why the registered camera does not reach other applications now (its service keeps
  // failing); none while it does. Asked every cycle; may be empty where nothing can tell.
  std::function<std::optional<std::string>(mf::IMFVirtualCamera* camera)> camera_fault;
};

PipelineHooks default_pipeline_hooks();

// The worker's arguments: the link (moved in) and its share of the records.
struct PipelineArgs {
  net::Link link;
  bool test_pattern = false;
  capture::CaptureShares shares;
};

// The body of the thread "tovra-video": runs `run_pipeline`; its failure goes to stderr as
// "video pipeline: {:#}" and into the status as "camera couldn't start: {:#}", which then
// shows neither a live picture nor a phone (the worker dropped both).
void pipeline_thread(PipelineArgs args, PipelineHooks hooks = default_pipeline_hooks());

// Succeeds once `stop` was seen or the link's event channel closed; fails with the first fatal
// failure. The link is dropped last, whichever way it ends.
[[nodiscard]] base::Result<void> run_pipeline(PipelineArgs args, PipelineHooks hooks = default_pipeline_hooks());

// The worker's cycle, one step at a time, for tests. `start` runs the start steps; each
// `cycle` runs one cycle; an ending (normal or fatal) runs inside `cycle` and releases
// everything in the one order both endings share, after which the worker is done.
class Pipeline {
 public:
  enum class Next { Continue, Ended };

  [[nodiscard]] static base::Result<std::unique_ptr<Pipeline>> start(PipelineArgs args, PipelineHooks hooks);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // One cycle. `Ended` after a normal end; the failure after a fatal one.
  [[nodiscard]] base::Result<Next> cycle();

  // The shared frame texture's device and texture, for tests that read it.
  const decode::GpuDevice& gpu() const;
  d3d11::ID3D11Texture2D* texture() const;
  bool ended() const;

  struct State;

 private:
  explicit Pipeline(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pipeline
