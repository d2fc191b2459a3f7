#include "app/src/pipeline/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/src/audio/audio_capture.h"
#include "app/src/capture/recording.h"
#include "app/src/pipeline/camera_setup.h"
#include "app/src/pipeline/playout.h"
#include "base/diag.h"
#include "decode/src/gpu/gpu.h"
#include "decode/src/mf/hresult.h"
#include "decode/src/mf/media_foundation_guard.h"
#include "platform/mf/stand_in.h"
#include "vcam/src/transport/frame_transport.h"

namespace pipeline {

using base::Duration;
using base::TimePoint;
using capture::PipelineStatus;

// The audio of a gap in the picture is held for the frames that follow it.
static_assert(std::chrono::nanoseconds(audio::kLongestAudioAhead * 100) >
              kRecordingPictureGap + std::chrono::seconds(1));

namespace {

class RecorderHandOff final : public ActiveRecording {
 public:
  explicit RecorderHandOff(capture::Recorder recorder) : recorder_(std::move(recorder)) {}
  // The worker never waits for the recording thread: it finishes the file on its own.
  ~RecorderHandOff() override {
    recorder_.finish_in_background(
        capture::RecordingEnd{audio::audio_clock_now(recorder_.counter_frequency), std::move(reason_)});
  }

  void ending_because(std::string reason) override { reason_ = std::move(reason); }

  Offer offer(const net::EncodedFrame& frame, bool recording_paused) override {
    if (!recorder_.sender) return Offer::Closed;
    capture::RecordedFrame copy{frame.data, frame.header, recording_paused,
                                audio::audio_clock_now(recorder_.counter_frequency)};
    switch (recorder_.offer(std::move(copy))) {
      case capture::Recorder::Offer::Taken:
        return Offer::Taken;
      case capture::Recorder::Offer::Behind:
        return Offer::Full;
      case capture::Recorder::Offer::Closed:
        break;
    }
    return Offer::Closed;
  }

 private:
  capture::Recorder recorder_;
  std::optional<std::string> reason_;
};

}  // namespace

std::string refused_mode_text(const net::link_event::RefusedMode& mode) {
  return fmt::format("this phone's video mode {}\xC3\x97{} is not supported", mode.width, mode.height);
}

base::Result<std::unique_ptr<ActiveRecording>> start_active_recording(
    net::Codec codec, uint32_t width, uint32_t height, uint32_t fps, std::shared_ptr<capture::CaptureState> capture,
    std::optional<audio::EarlyAudio> early) {
  capture::Recorder recorder =
      TRY(capture::start_recording(codec, width, height, fps, std::move(capture), std::move(early)));
  return std::unique_ptr<ActiveRecording>(std::make_unique<RecorderHandOff>(std::move(recorder)));
}

struct Pipeline::State {
  PipelineHooks hooks;
  const base::Clock& clock;
  bool test_pattern = false;
  capture::CaptureShares shares;

  // Released by `release_all` in its order; these are only what is still held.
  std::optional<net::Link> link;
  std::optional<decode::MediaFoundationGuard> guard;
  std::unique_ptr<vcam::FrameTransport> transport;
  mf::ComPtr<mf::IMFVirtualCamera> camera;
  std::unique_ptr<decode::Decoder> decoder;
  std::unique_ptr<decode::VideoProcessor> processor;
  std::unique_ptr<ActiveRecording> recorder;
  // The audio sources opened for a recording asked for and not started yet.
  std::optional<audio::EarlyAudio> early_audio;
  // The session's publication times, when pictures go out on the phone's beat; the picture
  // decoded ahead of its time waits in `held` (one at most).
  std::optional<Playout> playout;
  struct Held {
    decode::DecodedFrame picture;
    TimePoint due;
    TimePoint arrival;  // of its frame
  };
  std::optional<Held> held;

  // The stream parameters for recordings: the latest Connected's.
  net::Codec codec = net::Codec::H264;
  uint32_t width = 1920;
  uint32_t height = 1080;
  uint32_t fps = 30;

  TimePoint registration_timer;
  TimePoint trace_timer;
  TimePoint last_picture;
  TimePoint fps_window_start;
  uint32_t fps_count = 0;
  uint64_t pattern_counter = 0;
  bool previous_paused = false;
  // A phone is connected: from its `Connected` to its `Disconnected`.
  bool connected = false;
  // Whether `paused` holds the phone's own pause rather than one the user asked for: a
  // recording goes on through the phone's, as through a gap in the picture.
  bool phone_paused = false;
  // When the running recording started: its picture rule counts from here at the earliest.
  TimePoint recording_since;
  bool tracing = false;
  bool ended = false;

  // The status text of a missing camera class; the retry clears exactly it.
  std::string install_text;
  // The status text of a registered camera that does not reach other applications; it stays
  // while pictures flow and goes when the camera is back.
  std::optional<std::string> unavailable_text;

  State(PipelineHooks h, const base::Clock& c)
      : hooks(std::move(h)), clock(c), install_text(install_camera_text(hooks.camera_setup_command)) {}

  base::Guarded<PipelineStatus>& status() { return *shares.status; }
  capture::CaptureState& capture() { return *shares.capture; }
  TimePoint now() const { return clock.now(); }

  // Time from `since` to now; a clock that runs backwards counts as 0.
  Duration elapsed_since(TimePoint since) const {
    const Duration d = now() - since;
    return d < Duration::zero() ? Duration::zero() : d;
  }

  // A failed send changes nothing the worker could act on, so it is ignored.
  void request_keyframe() {
    if (!link) return;
    [[maybe_unused]] auto sent = link->commands.try_send(net::Control(net::control::RequestKeyframe{}));
  }

  void stop_recording() {
    capture().recording.store(false);
    recorder.reset();
  }

  void let_go_early_audio() {
    if (!early_audio) return;
    audio::let_go(*early_audio, capture().stopping_audio);
    early_audio.reset();
  }

  // A sound server takes a while to deliver a new stream's first audio: the chosen sources
  // open as soon as a recording is asked for, so that their audio runs when the first key frame
  // starts the clip. They are let go when the request goes before that.
  void open_audio_ahead(bool paused) {
    if (recorder) return;
    if (!capture().recording.load() || paused || !connected) {
      let_go_early_audio();
      return;
    }
    if (!early_audio) {
      const capture::AudioSources sources = capture().audio_sources.get();
      if (!sources.microphone && !sources.playback) return;
      early_audio.emplace(hooks.open_audio(sources));
    }
    audio::keep_recent(*early_audio);
  }

  // Ends the recording for `reason`, which its notice gives.
  void end_recording(std::string reason) {
    if (recorder) recorder->ending_because(std::move(reason));
    stop_recording();
  }

  // --- Virtual camera

  // The registration: a started camera, or the failed call's HRESULT.
  tl::expected<mf::ComPtr<mf::IMFVirtualCamera>, mf::HRESULT> register_camera() {
    mf::ComPtr<mf::IMFVirtualCamera> made;
    mf::HRESULT hr = hooks.create_virtual_camera(mf::MFVirtualCameraType_SoftwareCameraSource,
                                                 mf::MFVirtualCameraLifetime_Session,
                                                 mf::MFVirtualCameraAccess_CurrentUser, kCameraName, kCameraSourceId,
                                                 nullptr, 0, made.GetAddressOf());
    if (mf::failed(hr)) return tl::unexpected(hr);
    if (!made) return tl::unexpected(mf::HRESULT{0});
    hr = made->Start(nullptr);
    if (mf::failed(hr)) return tl::unexpected(hr);  // `made` is released here
    return made;
  }

  void register_at_start() {
    auto registered = register_camera();
    if (registered) {
      camera = std::move(*registered);
      status().with([](PipelineStatus& s) { s.camera = true; });
      return;
    }
    const base::Error error = decode::hresult_error(registered.error());
    const bool missing_class = registered.error() == mf::REGDB_E_CLASSNOTREG;
    base::diagf("virtual camera registration: {}{}", error,
                missing_class ? install_camera_hint(hooks.camera_setup_command) : std::string());
    const std::string text = missing_class ? install_text : std::string(kCameraNotReadyText);
    status().with([&](PipelineStatus& s) { s.status_text = text; });
  }

  void retry_registration() {
    if (camera || elapsed_since(registration_timer) < kRegistrationRetry) return;
    registration_timer = now();
    auto registered = register_camera();
    if (!registered) return;
    camera = std::move(*registered);
    status().with([this](PipelineStatus& s) {
      s.camera = true;
      if (s.status_text == install_text || s.status_text == kCameraNotReadyText) s.status_text.reset();
    });
  }

  // A registered camera whose service keeps failing reaches no other application: `camera` is
  // false and the status says why until it is back.
  void watch_camera() {
    if (!camera || !hooks.camera_fault) return;
    const std::optional<std::string> fault = hooks.camera_fault(camera.Get());
    std::optional<std::string> text;
    if (fault) text = fmt::format("{}: {}", kCameraUnavailableText, *fault);
    if (text == unavailable_text) return;
    status().with([&](PipelineStatus& s) {
      s.camera = !text;
      if (text) {
        s.status_text = text;
      } else if (s.status_text == unavailable_text) {
        s.status_text.reset();
      }
    });
    unavailable_text = std::move(text);
  }

  void release_camera() {
    if (!camera) return;
    vcam::stop_virtual_camera(*camera.Get());
    camera = nullptr;
  }

  // --- Endings

  // What every ending releases, in one order: the recording is let go first, the camera is
  // stopped while Media Foundation still runs, and the link goes last.
  void release_all() {
    held.reset();
    recorder.reset();
    let_go_early_audio();
    release_camera();
    processor.reset();
    decoder.reset();
    transport.reset();
    guard.reset();
    link.reset();
    ended = true;
  }

  // The error end: everything released, then the failure handed back.
  base::Error end_with_error(base::Error error) {
    release_all();
    return error;
  }

  base::Result<void> end_normally() {
    stop_recording();
    if (auto cleared = vcam::clear_frame(*transport); !cleared) return base::fail(end_with_error(cleared.error()));
    release_all();
    return {};
  }

  // --- Cycle

  void trace() {
    if (!tracing || elapsed_since(trace_timer) < kTraceInterval) return;
    const bool paused = shares.paused->load();
    status().with([&](const PipelineStatus& s) {
      base::diagf("pipeline frames={} fps={:.1f} live={} camera={} paused={}", s.frames, s.fps, s.live, s.camera,
                  paused);
      trace_timer = now();
    });
  }

  base::Result<void> pause_edges(bool paused) {
    if (paused && !previous_paused) {
      held.reset();
      TRY(vcam::clear_frame(*transport));
    } else if (!paused && previous_paused) {
      request_keyframe();
      if (decoder) TRY(decoder->flush());
    }
    return {};
  }

  base::Result<void> test_pattern_step(bool paused) {
    status().with([](PipelineStatus& s) {
      s.live = true;
      s.source_label = "test pattern";
    });
    if (!paused) {
      TRY(vcam::write_test_pattern(*transport, pattern_counter));
      status().with([](PipelineStatus& s) {
        s.live = true;
        s.source_label = "test pattern";
        s.fps = 30.0f;
        s.frames += 1;
      });
      pattern_counter += 1;
    }
    return {};
  }

  // The status and the texture follow the picture's loss after 2 s; a recording goes on.
  base::Result<void> lost_picture_rule() {
    if (shares.paused->load() || elapsed_since(last_picture) <= kLostPictureAfter) return {};
    if (!status().with([](const PipelineStatus& s) { return s.live; })) return {};
    TRY(vcam::clear_frame(*transport));
    status().with([](PipelineStatus& s) {
      s.live = false;
      s.status_text = kLostPictureText;
    });
    return {};
  }

  // A recording ends once it has had no picture for kRecordingPictureGap, whether the phone
  // went out of reach or paused itself.
  void recording_gap_rule() {
    if (!recorder) return;
    const TimePoint since = std::max(last_picture, recording_since);
    if (elapsed_since(since) <= kRecordingPictureGap) return;
    end_recording(phone_paused ? kPhonePausedEnd : kPictureGapEnd);
  }

  // --- Events

  base::Result<void> on_event(net::LinkEvent& event, bool paused) {
    if (auto* p = std::get_if<net::link_event::Paused>(&event)) {
      const bool was_paused = shares.paused->exchange(p->paused);
      // A pause the user asked for, which the phone repeats, stays the user's.
      phone_paused = p->paused && (!was_paused || phone_paused);
    } else if (auto* c = std::get_if<net::link_event::Connected>(&event)) {
      TRY(on_connected(*c));
    } else if (auto* f = std::get_if<net::link_event::Frame>(&event)) {
      if (!paused) TRY(on_frame(f->frame));
    } else if (std::holds_alternative<net::link_event::Disconnected>(event)) {
      TRY(on_disconnected());
    } else if (auto* e = std::get_if<net::link_event::Error>(&event)) {
      base::diagf("connection: {}", e->text);
      status().with([&](PipelineStatus& s) {
        if (s.live) return;
        // A refused mode does not heal by reconnecting: say what happened instead.
        s.status_text = e->refused_mode ? refused_mode_text(*e->refused_mode) : kInterruptedText;
      });
    }
    return {};
  }

  base::Result<void> on_connected(const net::link_event::Connected& c) {
    stop_recording();
    connected = true;
    codec = c.codec;
    width = c.width;
    height = c.height;
    fps = c.fps;
    status().with([&](PipelineStatus& s) { s.stream_format = capture::StreamFormat{c.width, c.height, c.fps}; });
    base::diagf("phone connected: {} {}x{}@{}", c.codec == net::Codec::Hevc ? "Hevc" : "H264", c.width, c.height,
                c.fps);
    status().with([&](PipelineStatus& s) { s.source_label = c.name; });
    status().with([this](PipelineStatus& s) { s.status_text = unavailable_text; });
    shares.paused->store(false);
    phone_paused = false;
    connected = true;
    fps_window_start = now();
    held.reset();
    playout.reset();
    if (hooks.publish_on_beat) playout.emplace(c.fps);
    auto made = hooks.create_decoder(transport->gpu().device.Get(), c.codec == net::Codec::Hevc, c.width, c.height,
                                     c.fps);
    if (!made) {
      const std::string text = fmt::format("this video format couldn't open: {}", made.error());
      status().with([&](PipelineStatus& s) { s.status_text = text; });
    } else {
      decoder = std::move(*made);
      processor = TRY(decode::VideoProcessor::create(transport->gpu(), c.width, c.height, vcam::kFrameWidth,
                                                     vcam::kFrameHeight, c.fps));
    }
    last_picture = now();
    request_keyframe();
    fps_count = 0;
    return {};
  }

  base::Result<void> on_frame(const net::EncodedFrame& frame) {
    const TimePoint arrival = now();
    capture::CaptureState& cap = capture();
    if (!recorder && cap.recording.load() && frame.header.keyframe) {
      auto started =
          hooks.start_recording(codec, width, height, fps, shares.capture, std::exchange(early_audio, std::nullopt));
      if (!started) {
        cap.recording.store(false);
        capture::set_notice(cap, started.error().text());
      } else {
        recorder = std::move(*started);
        recording_since = now();
      }
    }
    if (recorder) {
      const ActiveRecording::Offer offered = recorder->offer(frame, cap.recording_paused.load());
      if (offered != ActiveRecording::Offer::Taken) {
        stop_recording();
        // A recording thread that ended by itself has set its own notice, which says why.
        if (offered == ActiveRecording::Offer::Full) capture::set_notice(cap, kStorageSlowNotice);
      }
    }
    if (!decoder || !processor) return {};
    auto pictures = decoder->decode(frame.data, frame.header.timestamp_us, frame.header.keyframe);
    if (!pictures) {
      const std::string text = fmt::format("waiting for a fresh frame: {}", pictures.error());
      status().with([&](PipelineStatus& s) { s.status_text = text; });
      // The decoder starts over at the next key frame whether or not the flush succeeds.
      [[maybe_unused]] auto flushed = decoder->flush();
      request_keyframe();
      return {};
    }
    for (decode::DecodedFrame& picture : *pictures) {
      // A picture still held goes out first, whatever its time: one waits at most.
      if (held) {
        Held earlier = std::move(*held);
        held.reset();
        TRY(publish(earlier.picture, earlier.arrival));
      }
      const TimePoint due = playout ? playout->due(picture.time, now()) : now();
      if (due > now()) {
        held = Held{std::move(picture), due, arrival};
        continue;
      }
      TRY(publish(picture, arrival));
    }
    return {};
  }

  // The held picture, once its time has come.
  base::Result<void> publish_due() {
    if (!held || held->due > now()) return {};
    Held due = std::move(*held);
    held.reset();
    return publish(due.picture, due.arrival);
  }

  // How long the cycle may wait for an event: until the held picture is due, at most.
  Duration event_wait() const {
    // Between phones nothing is due: the wait is long, and a stop wakes it.
    if (!connected) return kIdleEventWait;
    if (!held) return kEventWait;
    return std::clamp(held->due - now(), Duration::zero(), kEventWait);
  }

  base::Result<void> publish(decode::DecodedFrame& picture, TimePoint arrival) {
    TRY(fit_processor(picture));
    TRY(vcam::write_frame(*transport, *processor, picture,
                          shares.mirror->load() ? decode::Mirror::On : decode::Mirror::Off));
    last_picture = now();
    status().with([&](PipelineStatus& s) {
      s.live = true;
      s.status_text = unavailable_text;
      s.frames += 1;
      s.latency_ms = std::chrono::duration<float, std::milli>(elapsed_since(arrival)).count();
      fps_count += 1;
      if (elapsed_since(fps_window_start) >= std::chrono::seconds(1)) {
        const TimePoint at = now();
        s.fps = static_cast<float>(fps_count / std::chrono::duration<double>(at - fps_window_start).count());
        fps_window_start = at;
        fps_count = 0;
      }
    });
    picture = decode::DecodedFrame{};
    return {};
  }

  // The phone may change its size within a session (a `Configure`), so the processor follows
  // each picture's size: a blit never reads outside the picture or stretches a part of it.
  // That is the picture's own size, not its texture's, which a decoder may pad.
  base::Result<void> fit_processor(const decode::DecodedFrame& picture) {
    uint32_t width = picture.width;
    uint32_t height = picture.height;
    if (width == 0 || height == 0) {
      d3d11::D3D11_TEXTURE2D_DESC desc{};
      picture.texture->GetDesc(&desc);
      width = desc.Width;
      height = desc.Height;
    }
    if (width == processor->input_width() && height == processor->input_height()) return {};
    processor = TRY(
        decode::VideoProcessor::create(transport->gpu(), width, height, vcam::kFrameWidth, vcam::kFrameHeight, fps));
    return {};
  }

  base::Result<void> on_disconnected() {
    held.reset();
    stop_recording();
    shares.paused->store(false);
    phone_paused = false;
    connected = false;
    decoder.reset();
    processor.reset();
    TRY(vcam::clear_frame(*transport));
    status().with([](PipelineStatus& s) {
      s.live = false;
      s.source_label.reset();
      s.stream_format.reset();
      s.fps = 0.0f;
    });
    return {};
  }

  // One cycle; an ending runs here.
  base::Result<Next> cycle() {
    if (shares.stop->load()) {
      TRY(end_normally());
      return Next::Ended;
    }
    retry_registration();
    watch_camera();
    trace();
    const bool paused = shares.paused->load();
    if (!paused) phone_paused = false;
    // The user's pause ends a recording; the phone's holds it (recording_gap_rule).
    if (recorder && ((paused && !phone_paused) || !capture().recording.load())) stop_recording();
    open_audio_ahead(paused);
    capture::handle_photo_request(status(), shares.capture, paused, transport->gpu(), transport->texture(),
                                  hooks.photo_saving);
    if (auto edges = pause_edges(paused); !edges) return base::fail(end_with_error(edges.error()));

    if (test_pattern) {
      if (auto drawn = test_pattern_step(paused); !drawn) return base::fail(end_with_error(drawn.error()));
      previous_paused = paused;
      hooks.sleep(kTestPatternSleep);
      return Next::Continue;
    }

    if (paused) held.reset();
    if (auto published = publish_due(); !published) return base::fail(end_with_error(published.error()));
    net::LinkEvent event;
    switch (hooks.wait_event(link->events, event_wait(), event)) {
      case PipelineHooks::Wait::Closed:
        TRY(end_normally());
        return Next::Ended;
      case PipelineHooks::Wait::TimedOut:
        break;
      case PipelineHooks::Wait::Event:
        if (auto handled = on_event(event, paused); !handled) return base::fail(end_with_error(handled.error()));
        break;
    }
    if (auto published = publish_due(); !published) return base::fail(end_with_error(published.error()));
    if (auto lost = lost_picture_rule(); !lost) return base::fail(end_with_error(lost.error()));
    recording_gap_rule();
    previous_paused = paused;
    return Next::Continue;
  }
};

PipelineHooks default_pipeline_hooks() {
  PipelineHooks hooks;
  hooks.clock = &base::steady_clock();
  hooks.wait_event = [](base::Receiver<net::LinkEvent>& events, Duration timeout, net::LinkEvent& event) {
    auto received = events.recv_until(std::chrono::steady_clock::now() + timeout);
    if (received) {
      event = std::move(*received);
      return PipelineHooks::Wait::Event;
    }
    return received.error() == base::RecvError::Closed ? PipelineHooks::Wait::Closed : PipelineHooks::Wait::TimedOut;
  };
  hooks.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  hooks.create_decoder = decode::Decoder::create;
  hooks.create_virtual_camera = mf::MFCreateVirtualCamera;
  hooks.start_recording = start_active_recording;
  hooks.open_audio = [](capture::AudioSources sources) {
    return audio::open_early_audio(sources.microphone, sources.playback);
  };
  hooks.photo_saving = capture::default_photo_saving();
  hooks.camera_setup_command = camera_setup_command();
  hooks.publish_on_beat = true;
  hooks.camera_fault = mf::stand_in::virtual_camera_fault;
  return hooks;
}

base::Result<std::unique_ptr<Pipeline>> Pipeline::start(PipelineArgs args, PipelineHooks hooks) {
  const base::Clock& clock = hooks.clock ? *hooks.clock : base::steady_clock();
  auto state = std::make_unique<State>(std::move(hooks), clock);
  state->link.emplace(std::move(args.link));
  state->test_pattern = args.test_pattern;
  state->shares = std::move(args.shares);

  // A failed start drops the guard (and the link) with the state.
  TRY(decode::MediaFoundationGuard::start_in(state->guard));
  decode::GpuDevice gpu = TRY(decode::create_device());
  state->transport = TRY(vcam::create_frame_transport(std::move(gpu)));
  state->register_at_start();

  const TimePoint now = state->now();
  state->registration_timer = now;
  state->trace_timer = now;
  state->last_picture = now;
  state->fps_window_start = now;
  state->tracing = std::getenv("TOVRA_TRACE") != nullptr;
  return std::unique_ptr<Pipeline>(new Pipeline(std::move(state)));
}

Pipeline::Pipeline(std::unique_ptr<State> state) : state_(std::move(state)) {}

Pipeline::~Pipeline() {
  if (state_ && !state_->ended) state_->release_all();
}

base::Result<Pipeline::Next> Pipeline::cycle() {
  if (state_->ended) return Next::Ended;
  return state_->cycle();
}

const decode::GpuDevice& Pipeline::gpu() const { return state_->transport->gpu(); }
d3d11::ID3D11Texture2D* Pipeline::texture() const { return state_->transport->texture(); }
bool Pipeline::ended() const { return state_->ended; }

base::Result<void> run_pipeline(PipelineArgs args, PipelineHooks hooks) {
  std::unique_ptr<Pipeline> worker = TRY(Pipeline::start(std::move(args), std::move(hooks)));
  for (;;) {
    if (TRY(worker->cycle()) == Pipeline::Next::Ended) return {};
  }
}

void pipeline_thread(PipelineArgs args, PipelineHooks hooks) {
  capture::SharedStatus status = args.shares.status;
  if (auto ran = run_pipeline(std::move(args), std::move(hooks)); !ran) {
    base::diagf("video pipeline: {:#}", ran.error());
    const std::string text = fmt::format("camera couldn't start: {:#}", ran.error());
    // The worker dropped the phone and the texture with it: no picture and no phone to show.
    status->with([&](PipelineStatus& s) {
      s.status_text = text;
      s.live = false;
      s.source_label.reset();
      s.stream_format.reset();
      s.fps = 0.0f;
    });
  }
}

}  // namespace pipeline
