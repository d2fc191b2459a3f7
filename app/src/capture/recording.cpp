// Threads: `start_recording` and the `Recorder`'s methods run on the video worker; everything
// else here runs on "tovra-record", which alone uses the sink writer, the audio timeline and
// the audio captures' handles.
#include "app/src/capture/recording.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>

#include "app/src/audio/audio_capture.h"
#include "app/src/capture/capture_files.h"
#include "app/src/capture/clip_recovery.h"
#include "app/src/capture/h264_size.h"
#include "base/diag.h"
#include "decode/src/mf/media_foundation_guard.h"
#include "platform/host_words.h"
#include "platform/mf/sink_writer.h"
#include "platform/wasapi/wasapi.h"

namespace capture {

namespace {

using audio::AudioCapture;
using audio::AudioSourceKind;
using mf::ComPtr;
using mf::HRESULT;

constexpr int64_t kTicksPerSecond = 10'000'000;
// At the end, audio still on its way gets this long to arrive: less than a window waits while
// recording (audio::kLateAudioWait), which covers a new stream's start; by the end a stream
// delivers in tens of milliseconds, and a source that delivers nothing (a loopback while the
// computer plays nothing) would hold every clip's end.
constexpr auto kFinalAudioWait = std::chrono::milliseconds(500);
// Audio threads asked to stop get this long before the recording goes on without them.
constexpr auto kCaptureStopWait = std::chrono::milliseconds(500);
constexpr mf::UINT32 kAacBytesPerSecond = 20'000;  // 160 kbit/s
constexpr mf::UINT32 kPcmBytesPerSecond = 192'000;

constexpr std::string_view kSavedNotice = "recording saved \xC2\xB7 Videos / Tovra";
constexpr std::string_view kAudioStoppedFormat = "audio stopped \xC2\xB7 clip saved to Videos / Tovra ({})";
constexpr std::string_view kStoppedFormat = "recording stopped: {}";
constexpr std::string_view kStoppedKeptFormat = "recording stopped \xC2\xB7 clip saved to Videos / Tovra ({})";
constexpr std::string_view kAudioMissingFormat = "audio missing \xC2\xB7 {}";
constexpr std::string_view kAudioMissingSavedFormat = "audio missing \xC2\xB7 clip saved to Videos / Tovra ({})";
constexpr std::string_view kEndedSavedFormat = "{} \xC2\xB7 clip saved to Videos / Tovra";
constexpr std::string_view kNewClipNotice = "picture size changed \xC2\xB7 recording goes on in a new clip";
constexpr const char* kMicrophoneText = host_words::kCheckMicrophone.data();
constexpr const char* kPlaybackText = host_words::kCheckPlayback.data();

// While no frame comes, the captured audio is still taken this often, so that a source's queue
// never fills during a gap in the video.
constexpr auto kAudioIdleDrain = std::chrono::milliseconds(100);
// Audio sources get this long to start; one that has not started by then is left out of the
// clip. Frames wait for the start up to kRecordStartSeconds, which must also cover the file.
constexpr auto kAudioStartWait = std::chrono::seconds(8);
static_assert(kAudioStartWait + std::chrono::seconds(1) < std::chrono::seconds(kRecordStartSeconds));
constexpr auto kAudioStartPoll = std::chrono::milliseconds(20);

base::Error media_error(HRESULT hr) { return base::Error::from_platform(hr, mf::error_message(hr)); }

#define TRY_HR(call)                                       \
  do {                                                     \
    HRESULT try_hr_ = (call);                              \
    if (mf::failed(try_hr_)) return base::fail(media_error(try_hr_)); \
  } while (false)

base::Result<ComPtr<mf::IMFMediaType>> audio_media_type(const mf::GUID& subtype) {
  ComPtr<mf::IMFMediaType> type;
  TRY_HR(mf::MFCreateMediaType(type.GetAddressOf()));
  if (!type) return base::fail(media_error(mf::E_POINTER));
  TRY_HR(type->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Audio));
  TRY_HR(type->SetGUID(mf::MF_MT_SUBTYPE, subtype));
  TRY_HR(type->SetUINT32(mf::MF_MT_AUDIO_NUM_CHANNELS, 2));
  TRY_HR(type->SetUINT32(mf::MF_MT_AUDIO_SAMPLES_PER_SECOND, 48'000));
  TRY_HR(type->SetUINT32(mf::MF_MT_AUDIO_BITS_PER_SAMPLE, 16));
  return type;
}

base::Result<uint32_t> add_audio_stream(mf::IMFSinkWriter* writer) {
  auto output = TRY(audio_media_type(mf::MFAudioFormat_AAC));
  TRY_HR(output->SetUINT32(mf::MF_MT_AUDIO_AVG_BYTES_PER_SECOND, kAacBytesPerSecond));
  mf::DWORD index = 0;
  TRY_HR(writer->AddStream(output.Get(), &index));
  auto input = TRY(audio_media_type(mf::MFAudioFormat_PCM));
  TRY_HR(input->SetUINT32(mf::MF_MT_AUDIO_BLOCK_ALIGNMENT, 4));
  TRY_HR(input->SetUINT32(mf::MF_MT_AUDIO_AVG_BYTES_PER_SECOND, kPcmBytesPerSecond));
  TRY_HR(writer->SetInputMediaType(index, input.Get(), nullptr));
  return index;
}

base::Result<uint32_t> add_video_stream(mf::IMFSinkWriter* writer, uint32_t width, uint32_t height, uint32_t fps) {
  ComPtr<mf::IMFMediaType> type;
  TRY_HR(mf::MFCreateMediaType(type.GetAddressOf()));
  if (!type) return base::fail(media_error(mf::E_POINTER));
  TRY_HR(type->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video));
  TRY_HR(type->SetGUID(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_H264));
  TRY_HR(mf::MFSetAttributeSize(type.Get(), mf::MF_MT_FRAME_SIZE, width, height));
  TRY_HR(mf::MFSetAttributeRatio(type.Get(), mf::MF_MT_FRAME_RATE, fps, 1));
  TRY_HR(mf::MFSetAttributeRatio(type.Get(), mf::MF_MT_PIXEL_ASPECT_RATIO, 1, 1));
  TRY_HR(type->SetUINT32(mf::MF_MT_INTERLACE_MODE, mf::MFVideoInterlace_Progressive));
  mf::DWORD index = 0;
  TRY_HR(writer->AddStream(type.Get(), &index));
  // The same type in as out: the samples go into the file unchanged.
  TRY_HR(writer->SetInputMediaType(index, type.Get(), nullptr));
  return index;
}

// The recording thread's state for one file.
struct RecordingSink {
  ComPtr<mf::IMFSinkWriter> writer;
  uint32_t video_stream = 0;
  std::optional<uint32_t> audio_stream;
  uint32_t fps = 1;
  bool started = false;
  uint64_t base_timestamp_us = 0;
  int64_t offset = 0;
  std::optional<int64_t> last_video_time;
  std::optional<uint32_t> last_frame_id;
  bool waiting_for_key = true;
  bool pause_mark = false;
  bool resume_pending = false;
  audio::AudioTimeline timeline;
  // The microphone's first when both run.
  std::vector<AudioCapture> captures;
  int64_t counter_frequency = 1;
  // The file being written and the picture size it declares.
  std::filesystem::path path;
  PictureSize size;

  int64_t frame_duration() const { return kTicksPerSecond / fps; }
};

base::Result<void> write_video_sample(RecordingSink& sink, const RecordedFrame& frame, int64_t time) {
  const auto bytes = static_cast<mf::DWORD>(frame.data.size());
  ComPtr<mf::IMFMediaBuffer> buffer;
  TRY_HR(mf::MFCreateMemoryBuffer(bytes, buffer.GetAddressOf()));
  if (!buffer) return base::fail(media_error(mf::E_POINTER));
  mf::BYTE* data = nullptr;
  TRY_HR(buffer->Lock(&data, nullptr, nullptr));
  if (data == nullptr) {
    buffer->Unlock();
    return base::fail(media_error(mf::E_POINTER));
  }
  std::copy(frame.data.begin(), frame.data.end(), data);
  TRY_HR(buffer->Unlock());
  TRY_HR(buffer->SetCurrentLength(bytes));
  ComPtr<mf::IMFSample> sample;
  TRY_HR(mf::MFCreateSample(sample.GetAddressOf()));
  if (!sample) return base::fail(media_error(mf::E_POINTER));
  TRY_HR(sample->AddBuffer(buffer.Get()));
  TRY_HR(sample->SetSampleTime(time));
  TRY_HR(sample->SetSampleDuration(sink.frame_duration()));
  TRY_HR(sample->SetUINT32(mf::MFSampleExtension_CleanPoint, frame.header.keyframe ? 1 : 0));
  TRY_HR(sink.writer->WriteSample(sink.video_stream, sample.Get()));
  return {};
}

// The file-relative time of a frame in 100-ns units, from its capture time.
base::Result<int64_t> relative_time(const RecordingSink& sink, uint64_t timestamp_us) {
  if (sink.started && timestamp_us < sink.base_timestamp_us) return base::fail("invalid capture time");
  const uint64_t elapsed = timestamp_us - (sink.started ? sink.base_timestamp_us : timestamp_us);
  if (elapsed > UINT64_MAX / 10 || elapsed * 10 >= (uint64_t{1} << 63)) return base::fail("invalid capture time");
  return static_cast<int64_t>(elapsed * 10);
}

// Sets up the writer of `sink.path` and its streams for pictures of `size`; the audio captures
// are already running.
base::Result<void> open_file(RecordingSink& sink, PictureSize size) {
  sink.writer = nullptr;
  sink.size = size;
  // Marked before it exists: a run that ends without finishing it leaves the mark, and the
  // next start repairs the clip.
  mark_open_clip(sink.path);
  // Fragmented MP4: the file on the disk plays up to its last fragment whenever the recording
  // stops, also when it never gets to finish the file.
  ComPtr<mf::IMFAttributes> attributes;
  TRY_HR(mf::MFCreateAttributes(attributes.GetAddressOf(), 1));
  if (!attributes) return base::fail(media_error(mf::E_POINTER));
  TRY_HR(attributes->SetGUID(mf::MF_TRANSCODE_CONTAINERTYPE, mf::MFTranscodeContainerType_FMPEG4));
  const std::u16string url = sink.path.u16string();
  // UTF-16 either way: char16_t here, wchar_t on Windows.
  const auto* wide_url = reinterpret_cast<const com::WCHAR*>(url.c_str());
  TRY_HR(mf::MFCreateSinkWriterFromURL(wide_url, nullptr, attributes.Get(), sink.writer.GetAddressOf()));
  if (!sink.writer) return base::fail(media_error(mf::E_POINTER));
  sink.video_stream = TRY(add_video_stream(sink.writer.Get(), size.width, size.height, sink.fps));
  if (!sink.captures.empty()) sink.audio_stream = TRY(add_audio_stream(sink.writer.Get()));
  TRY_HR(sink.writer->BeginWriting());
  return {};
}

// A file declares one picture size for all its frames, which must be the size the frames have:
// the one their own parameter sets give, not the one the stream was announced with. A key
// frame of another size restarts a file nothing was written to yet; otherwise the clip ends
// there, complete, and the recording goes on in a new file.
base::Result<void> follow_picture_size(RecordingSink& sink, const RecordedFrame& frame, CaptureState& capture,
                                       uint64_t id) {
  if (!frame.header.keyframe) return {};
  const auto size = h264_picture_size(frame.data);
  if (!size || *size == sink.size) return {};
  if (!sink.started) {
    // Without a video sample the writer leaves no playable file; it starts over.
    [[maybe_unused]] HRESULT ignored = sink.writer->Finalize();
    sink.writer = nullptr;
    std::error_code error;
    std::filesystem::remove(sink.path, error);
    return open_file(sink, *size);
  }
  if (!sink.captures.empty()) {
    TRY(audio::mix_audio(sink.timeline, sink.captures, sink.writer.Get(), sink.audio_stream, 0, true));
  }
  TRY_HR(sink.writer->Finalize());
  sink.writer = nullptr;
  unmark_open_clip(sink.path);
  sink.path = TRY(capture_file_path(CaptureKind::Video));
  sink.started = false;
  sink.offset = 0;
  sink.last_video_time.reset();
  sink.resume_pending = false;
  sink.timeline = audio::AudioTimeline{};
  TRY(open_file(sink, *size));
  set_notice(capture, kNewClipNotice);
  capture.recording_claim.while_owner(id, [&] { capture.clip_time.store(0); });
  return {};
}

// What one frame leads to: go on with the next, or end the recording with an audio-stop text.
struct FrameOutcome {
  std::optional<std::string> audio_stop;
};

// The per-frame steps: pause and resume, continuity, the key-frame gate, rebasing, writing,
// then audio, then the clip length.
base::Result<FrameOutcome> record_frame(RecordingSink& sink, const RecordedFrame& frame, CaptureState& capture,
                                        uint64_t id) {
  const bool resume = sink.pause_mark && !frame.paused;
  if (resume) {
    sink.resume_pending = true;
    sink.waiting_for_key = true;
  }
  sink.pause_mark = frame.paused;

  std::optional<int64_t> written;
  if (!frame.paused) {
    const uint32_t id = frame.header.frame_id;
    const bool gap = sink.last_frame_id && (*sink.last_frame_id == UINT32_MAX || id != *sink.last_frame_id + 1);
    sink.last_frame_id = id;

    bool rejected = false;
    if (frame.header.keyframe) {
      sink.waiting_for_key = false;
    } else if (gap || sink.waiting_for_key) {
      sink.waiting_for_key = true;
      sink.pause_mark = false;
      rejected = true;
    }

    if (!rejected) {
      TRY(follow_picture_size(sink, frame, capture, id));
      if (!sink.started) sink.base_timestamp_us = frame.header.timestamp_us;
      const int64_t rel = TRY(relative_time(sink, frame.header.timestamp_us));
      if (sink.resume_pending) {
        // The first frame after a pause follows the last written one without a hole.
        sink.offset = rel - (sink.last_video_time ? *sink.last_video_time + sink.frame_duration() : 0);
      }
      const int64_t t = rel - sink.offset;
      if (sink.last_video_time && t <= *sink.last_video_time) {
        sink.resume_pending = sink.pause_mark = sink.waiting_for_key = false;
      } else {
        TRY(write_video_sample(sink, frame, t));
        sink.last_video_time = t;
        sink.started = true;
        sink.resume_pending = sink.pause_mark = sink.waiting_for_key = false;
        written = t;
      }
    }
  }

  if (!sink.captures.empty()) {
    auto drained = audio::drain_audio(sink.captures);
    if (!drained) return FrameOutcome{drained.error().text()};
    // The audio under a pause is not recorded: the frames after it place their audio anew.
    if (resume || frame.paused) sink.timeline.estimate.reset();
    if (written) TRY(audio::schedule_audio(sink.timeline, frame.clock, *written, sink.frame_duration()));
    // On every frame, written or not: while paused nothing is scheduled, and the mix keeps the
    // pending audio to its last 200 ms; while waiting for a key frame, it keeps what the frames
    // to come will place.
    TRY(audio::mix_audio(sink.timeline, sink.captures, sink.writer.Get(), sink.audio_stream, frame.clock, false));
  }

  const int64_t clip = sink.last_video_time && *sink.last_video_time > 0 ? *sink.last_video_time : 0;
  capture.recording_claim.while_owner(id, [&] { capture.clip_time.store(clip); });
  return FrameOutcome{};
}

// Writes frames until the queue is closed and empty or an audio source stops, then finishes
// the file. The audio-stop text, if any.
base::Result<std::optional<std::string>> write_until_end(RecordingSink& sink,
                                                         std::optional<base::Receiver<RecordedFrame>>& queue,
                                                         CaptureState& capture, RecordingProgress& progress,
                                                         uint64_t id) {
  std::optional<std::string> audio_stop;
  for (;;) {
    auto frame = sink.captures.empty() ? queue->recv() : queue->recv_for(kAudioIdleDrain);
    if (!frame && frame.error() == base::RecvError::Timeout) {
      // No video for a while: the audio is still taken, and held for the frames to come.
      auto held = audio::hold_audio(sink.timeline, sink.captures, audio::audio_clock_now(sink.counter_frequency));
      if (!held) {
        audio_stop = held.error().text();
        break;
      }
      continue;
    }
    if (!frame) break;
    progress.taken.fetch_add(1);
    FrameOutcome outcome = TRY(record_frame(sink, *frame, capture, id));
    if (outcome.audio_stop) {
      audio_stop = std::move(outcome.audio_stop);
      break;
    }
  }
  // From here on the worker's hand-offs fail at once.
  queue.reset();
  if (!sink.started) return base::fail("no keyframe received");
  if (!sink.captures.empty()) {
    // A recording that went on after its last frame keeps the audio of its last moments.
    if (auto end = progress.end.get()) audio::schedule_audio_until(sink.timeline, end->clock);
    if (!audio_stop) {
      const auto deadline = std::chrono::steady_clock::now() + kFinalAudioWait;
      auto arrived = audio::wait_for_audio(sink.timeline, sink.captures, deadline);
      if (!arrived) audio_stop = arrived.error().text();
    }
    TRY(audio::mix_audio(sink.timeline, sink.captures, sink.writer.Get(), sink.audio_stream, 0, true));
  }
  TRY_HR(sink.writer->Finalize());
  return audio_stop;
}

struct AudioStart {
  // The microphone's first when both run.
  std::vector<AudioCapture> captures;
  // Why a chosen source is missing (the first one's reason).
  std::optional<base::Error> missing;
};

// Moves what a running source has queued into its `pending`.
void take_chunks(AudioCapture& capture) {
  for (auto chunk = capture.chunks.try_recv(); chunk; chunk = capture.chunks.try_recv()) {
    capture.pending.push_back(std::move(*chunk));
  }
}

// Starts the chosen sources side by side, taking over those opened `early`, and waits for them
// at most kAudioStartWait, or until the recording's queue has lost its sender. A source that fails or does not start in time is
// left out, and the clip is recorded without it; one still starting is asked to stop and
// handed to `late`.
AudioStart start_captures(bool microphone, bool playback, const base::Clock& clock,
                          const base::Receiver<RecordedFrame>& queue, audio::EarlyAudio& early,
                          std::vector<AudioCapture>& late) {
  struct Source {
    const char* why;
    std::optional<audio::StartingCapture> starting;
    std::optional<AudioCapture> started;
  };
  AudioStart out;
  auto miss = [&](base::Error error, const char* why) {
    if (!out.missing) out.missing = std::move(error).context(why);
  };
  std::vector<Source> sources;
  for (auto [chosen, kind, why, opened] :
       {std::tuple{microphone, AudioSourceKind::Microphone, kMicrophoneText, &early.microphone},
        std::tuple{playback, AudioSourceKind::Playback, kPlaybackText, &early.playback}}) {
    if (!chosen) continue;
    if (*opened) {
      sources.push_back(Source{why, std::move(**opened), std::nullopt});
      opened->reset();
      continue;
    }
    auto begun = audio::begin_audio_capture(kind);
    if (!begun) {
      miss(std::move(begun).error(), why);
      continue;
    }
    sources.push_back(Source{why, std::move(*begun), std::nullopt});
  }
  const base::TimePoint deadline = clock.now() + kAudioStartWait;
  for (bool waiting = true; waiting;) {
    waiting = false;
    for (Source& source : sources) {
      if (!source.starting) continue;
      auto started = audio::wait_for_start(*source.starting, std::chrono::steady_clock::now() + kAudioStartPoll);
      if (!started) {
        miss(std::move(started).error(), source.why);
        source.starting.reset();
      } else if (*started) {
        source.started.emplace(std::move(source.starting->capture));
        source.starting.reset();
      } else {
        waiting = true;
      }
    }
    // A source that runs keeps its queue empty while another still starts.
    for (Source& source : sources) {
      if (source.started) take_chunks(*source.started);
    }
    // Once the recording has been let go (stopped, or the program quits), no later audio could
    // go under its frames: the sources still starting are not waited for.
    const bool let_go = !queue.has_senders();
    if (waiting && (let_go || clock.now() >= deadline)) {
      for (Source& source : sources) {
        if (!source.starting) continue;
        miss(base::Error("the audio service did not answer in time"), source.why);
        source.starting->capture.stop->store(true);
        late.push_back(std::move(source.starting->capture));
        source.starting.reset();
      }
      waiting = false;
    }
  }
  for (Source& source : sources) {
    if (source.started) out.captures.push_back(std::move(*source.started));
  }
  return out;
}

// Asks every source to stop at once, then joins those that have stopped within `wait`; the
// others (held by a sound server that does not answer) go to `reaper`.
void stop_captures(std::vector<AudioCapture>& captures, base::Reaper& reaper,
                   base::Duration wait = kCaptureStopWait) {
  for (AudioCapture& capture : captures) {
    if (capture.stop) capture.stop->store(true);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (AudioCapture& capture : captures) {
    if (capture.thread && !capture.thread->wait_finished_until(deadline)) {
      reaper.adopt(std::move(*capture.thread));
      capture.thread.reset();
    }
  }
  captures.clear();
}

struct RecordingArgs {
  base::Receiver<RecordedFrame> queue;
  std::filesystem::path path;
  std::shared_ptr<CaptureState> capture;
  uint32_t width;
  uint32_t height;
  uint32_t fps;
  bool microphone;
  bool playback;
  std::shared_ptr<RecordingProgress> progress;
  uint64_t id;
  int64_t counter_frequency;
  // The sources opened ahead; those not chosen after all are let go.
  audio::EarlyAudio early;
};

// Everything from Media Foundation's start to its shut-down; the audio-stop text, if any.
// `missing` says why a chosen audio source is not in the clip; `late` takes the sources that
// did not start in time.
base::Result<std::optional<std::string>> run_recording(RecordingArgs& args,
                                                       std::optional<base::Receiver<RecordedFrame>>& queue,
                                                       std::optional<std::string>& missing,
                                                       std::vector<AudioCapture>& late) {
  auto guard = decode::MediaFoundationGuard::start();
  if (!guard) return tl::unexpected(std::move(guard).error());

  RecordingSink sink;
  sink.fps = std::max<uint32_t>(1, args.fps);
  sink.counter_frequency = std::max<int64_t>(1, args.counter_frequency);
  CaptureState& capture = *args.capture;
  AudioStart audio = start_captures(args.microphone, args.playback, capture.clock, *queue, args.early, late);
  audio::let_go(args.early, capture.stopping_audio);
  sink.captures = std::move(audio.captures);
  if (audio.missing) {
    // The video is recorded all the same; the user hears of the missing audio now and when the
    // clip is saved.
    base::diagf("audio missing: {:#}", *audio.missing);
    missing = audio.missing->text();
    set_notice(capture, fmt::format(fmt::runtime(kAudioMissingFormat), *missing));
  }
  sink.path = args.path;
  auto opened = open_file(sink, PictureSize{args.width, args.height});
  args.path = sink.path;
  TRY(std::move(opened));
  args.progress->started.store(true);
  capture.recording_claim.while_owner(args.id, [&] {
    capture.recording_started.set(capture.clock.now());
    // The recording runs: the clock in the status pill takes over from the notice.
    clear_notice(capture, kStartingRecordingNotice);
  });

  auto written = write_until_end(sink, queue, capture, *args.progress, args.id);
  // The clip the report speaks of: the last one when the picture size changed.
  args.path = sink.path;
  if (!written && sink.writer) {
    queue.reset();
    sink.timeline.windows.clear();
    // The file is kept as far as it got; what Finalize says now no longer matters.
    [[maybe_unused]] HRESULT ignored = sink.writer->Finalize();
  }
  // The writer goes before the captures stop; the guard shuts Media Foundation down last.
  sink.writer = nullptr;
  stop_captures(sink.captures, capture.stopping_audio);
  return written;
}

void report(CaptureState& capture, uint64_t id, const std::filesystem::path& path,
            const base::Result<std::optional<std::string>>& outcome, const std::optional<std::string>& missing,
            const std::optional<RecordingEnd>& end) {
  // A recording the worker has let go leaves the flags to the one that may run now.
  capture.recording_claim.let_go(id, [&] {
    capture.recording.store(false);
    capture.recording_started.set(std::nullopt);
  });
  if (outcome) {
    if (*outcome) {
      set_notice(capture, fmt::format(fmt::runtime(kAudioStoppedFormat), **outcome));
    } else if (end && end->reason) {
      set_notice(capture, fmt::format(fmt::runtime(kEndedSavedFormat), *end->reason));
    } else if (missing) {
      set_notice(capture, fmt::format(fmt::runtime(kAudioMissingSavedFormat), *missing));
    } else {
      set_notice(capture, kSavedNotice);
    }
    return;
  }
  base::diagf("recording failed: {:#}", outcome.error());
  std::error_code error;
  if (std::filesystem::exists(path, error)) {
    // The writer keeps the file whole up to its last fragment, whatever stopped it (a full
    // disk among others): what was recorded is kept under its own name.
    auto playable = repair_clip(path);
    if (playable && *playable) {
      base::diagf("recording: {} is kept as far as it was written", path.string());
      set_notice(capture, fmt::format(fmt::runtime(kStoppedKeptFormat), outcome.error().text()));
      return;
    }
    std::filesystem::path incomplete = path;
    incomplete.replace_extension(".mp4.incomplete");
    // A failed move leaves the file under its own name; the notice says what matters.
    std::filesystem::rename(path, incomplete, error);
  }
  set_notice(capture, fmt::format(fmt::runtime(kStoppedFormat), outcome.error().text()));
}

// The body of "tovra-record".
void recording_thread(RecordingArgs args) {
  std::optional<base::Receiver<RecordedFrame>> queue(std::move(args.queue));
  std::optional<std::string> missing;
  std::vector<AudioCapture> late;
  auto outcome = run_recording(args, queue, missing, late);
  queue.reset();
  report(*args.capture, args.id, args.path, outcome, missing, args.progress->end.get());
  // The clip is finished, kept or set aside: nothing is left to recover.
  unmark_open_clip(args.path);
  // A source that started too late ends once its service answers; nobody waits for it here.
  stop_captures(late, args.capture->stopping_audio, base::Duration::zero());
  args.progress->done->store(true);
}

}  // namespace

Recorder::Recorder(base::Sender<RecordedFrame> sender, std::shared_ptr<CaptureState> capture,
                   int64_t counter_frequency, base::Thread thread, std::shared_ptr<RecordingProgress> progress,
                   uint64_t id)
    : sender(std::move(sender)),
      capture(std::move(capture)),
      counter_frequency(counter_frequency),
      thread(std::move(thread)),
      progress(std::move(progress)),
      id(id) {}

Recorder::Recorder(Recorder&& other) noexcept
    : sender(std::exchange(other.sender, std::nullopt)),
      capture(std::move(other.capture)),
      counter_frequency(other.counter_frequency),
      thread(std::exchange(other.thread, std::nullopt)),
      progress(std::move(other.progress)),
      id(std::exchange(other.id, 0)),
      sent_(other.sent_),
      fewest_waiting_(other.fewest_waiting_) {}

Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    finish();
    sender = std::exchange(other.sender, std::nullopt);
    capture = std::move(other.capture);
    counter_frequency = other.counter_frequency;
    thread = std::exchange(other.thread, std::nullopt);
    progress = std::move(other.progress);
    id = std::exchange(other.id, 0);
    sent_ = other.sent_;
    fewest_waiting_ = other.fewest_waiting_;
  }
  return *this;
}

Recorder::Offer Recorder::offer(RecordedFrame frame) {
  if (!sender) return Offer::Closed;
  // Frames waiting for a thread that is still starting are not storage falling behind; once
  // it runs, the backlog of its start may only shrink, give or take the queue.
  if (progress && progress->started.load()) {
    const uint64_t waiting = sent_ - std::min(sent_, progress->taken.load());
    fewest_waiting_ = std::min(fewest_waiting_.value_or(waiting), waiting);
    if (waiting >= *fewest_waiting_ + kRecordQueueFrames) return sender->is_closed() ? Offer::Closed : Offer::Behind;
  }
  auto sent = sender->try_send(std::move(frame));
  if (sent) {
    ++sent_;
    return Offer::Taken;
  }
  return sent.error() == base::SendError::Full ? Offer::Behind : Offer::Closed;
}

void Recorder::finish_in_background(std::optional<RecordingEnd> end) {
  if (progress && end) progress->end.set(std::move(end));
  // Closing the queue is what tells the recording thread to finish the file.
  sender.reset();
  if (capture) {
    capture->recording_claim.let_go(id, [&] { capture->recording_started.set(std::nullopt); });
  }
  if (thread && capture) {
    // A thread that has finished only has to be joined, which does not wait.
    capture->finishing_recordings.join_finished();
    capture->finishing_recordings.adopt(std::move(*thread));
    thread.reset();
  }
  finish();
}

Recorder::~Recorder() { finish(); }

void Recorder::finish() {
  // Closing the queue is what tells the recording thread to finish the file.
  sender.reset();
  if (thread) {
    thread->join();
    thread.reset();
  }
  // The thread has let go when it reported; one that never ran leaves the claim here.
  if (capture) capture->recording_claim.let_go(id, [&] { capture->recording_started.set(std::nullopt); });
  capture.reset();
}

base::Result<Recorder> start_recording(net::Codec codec, uint32_t width, uint32_t height, uint32_t fps,
                                       std::shared_ptr<CaptureState> capture, std::optional<audio::EarlyAudio> early) {
  // Sources opened ahead for a recording that does not start stop without holding the caller.
  struct LetGo {
    std::optional<audio::EarlyAudio>& early;
    CaptureState& capture;
    ~LetGo() {
      if (early) audio::let_go(*early, capture.stopping_audio);
    }
  } let_go{early, *capture};
  if (codec != net::Codec::H264) return base::fail("recording currently needs H.264");
  auto path = TRY(capture_file_path(CaptureKind::Video));
  wasapi::LONGLONG frequency = 0;
  if (!wasapi::QueryPerformanceFrequency(&frequency)) {
    const uint32_t hr = base::hresult_from_win32(wasapi::GetLastError());
    return base::fail(base::Error::from_platform(hr, wasapi::error_message(hr)));
  }
  const AudioSources sources = capture->audio_sources.get();

  const size_t start_frames = size_t{std::clamp<uint32_t>(fps, 1, 240)} * kRecordStartSeconds;
  auto [sender, receiver] = base::bounded_channel<RecordedFrame>(kRecordQueueFrames + start_frames);
  auto progress = std::make_shared<RecordingProgress>();
  const uint64_t id = capture->recording_claim.claim();
  // The thread body must be copyable; the receiver is not, so it travels behind a pointer.
  auto args = std::make_shared<RecordingArgs>(RecordingArgs{std::move(receiver), std::move(path), capture, width,
                                                            height, fps, sources.microphone, sources.playback,
                                                            progress, id, frequency,
                                                            early ? std::move(*early) : audio::EarlyAudio{}});
  early.reset();
  auto thread = base::Thread::spawn("tovra-record", [args] { recording_thread(std::move(*args)); });
  if (!thread) {
    capture->recording_claim.let_go(id, [] {});
    audio::let_go(args->early, capture->stopping_audio);
    return tl::unexpected(std::move(thread).error());
  }
  return Recorder(std::move(sender), std::move(capture), frequency, std::move(*thread), std::move(progress), id);
}

}  // namespace capture
