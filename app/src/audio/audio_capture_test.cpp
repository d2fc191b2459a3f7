#include "app/src/audio/audio_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/com/object.h"
#include "platform/mf/faults.h"
#include "platform/wasapi/scripted_endpoint.h"
#include "platform/wasapi/stand_in.h"

namespace audio {
namespace {

using namespace std::chrono_literals;
using wasapi::stand_in::EndpointScript;
using wasapi::stand_in::ScopedEndpoint;
using wasapi::stand_in::ScriptedEndpoint;
using wasapi::stand_in::ScriptedPacket;
using wasapi::stand_in::ScriptedStep;

// 100-ns ticks of a position in 48 kHz frames, rounded up so that it converts back exactly.
constexpr uint64_t ticks_of(int64_t frames) { return (static_cast<uint64_t>(frames) * 10'000'000 + 47'999) / 48'000; }
// 48 kHz frames of 100-ns ticks, rounded down.
constexpr int64_t to_frames_for_test(int64_t ticks) { return ticks * 48'000 / 10'000'000; }

// A sink writer that keeps what it is given.
class RecordingWriter final : public com::Object<mf::IMFSinkWriter> {
 public:
  struct Written {
    uint32_t stream;
    int64_t time;
    int64_t duration;
    std::vector<int16_t> samples;
  };

  mf::HRESULT AddStream(mf::IMFMediaType*, mf::DWORD*) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetInputMediaType(mf::DWORD, mf::IMFMediaType*, mf::IMFAttributes*) override { return mf::E_NOTIMPL; }
  mf::HRESULT BeginWriting() override { return mf::E_NOTIMPL; }
  mf::HRESULT Finalize() override { return mf::E_NOTIMPL; }
  mf::HRESULT WriteSample(mf::DWORD stream, mf::IMFSample* sample) override {
    if (fail_with != mf::S_OK) return fail_with;
    Written w{stream, 0, 0, {}};
    sample->GetSampleTime(&w.time);
    sample->GetSampleDuration(&w.duration);
    mf::ComPtr<mf::IMFMediaBuffer> buffer;
    sample->ConvertToContiguousBuffer(buffer.GetAddressOf());
    mf::BYTE* data = nullptr;
    mf::DWORD length = 0;
    buffer->Lock(&data, nullptr, &length);
    w.samples.assign(reinterpret_cast<int16_t*>(data), reinterpret_cast<int16_t*>(data) + length / 2);
    buffer->Unlock();
    written.push_back(std::move(w));
    return mf::S_OK;
  }

  std::vector<Written> written;
  mf::HRESULT fail_with = mf::S_OK;
};

// A source without a thread whose chunks the test puts in `pending` itself.
AudioCapture idle_capture() {
  auto [sender, receiver] = base::bounded_channel<AudioChunk>(kAudioQueueChunks);
  static std::vector<base::Sender<AudioChunk>> keep_open;
  keep_open.push_back(std::move(sender));
  return AudioCapture(std::move(receiver), base::make_stop_flag());
}

// `frames` frames from `start` with the value `value` + i on both channels.
AudioChunk ramp(int64_t start, int64_t frames, int16_t value) {
  AudioChunk chunk{std::vector<int16_t>(static_cast<size_t>(frames) * 2), start};
  for (int64_t i = 0; i < frames; ++i) {
    chunk.samples[2 * i] = chunk.samples[2 * i + 1] = static_cast<int16_t>(value + i);
  }
  return chunk;
}

// The left channel of written samples.
std::vector<int16_t> left(const std::vector<int16_t>& samples) {
  std::vector<int16_t> out;
  for (size_t i = 0; i < samples.size(); i += 2) out.push_back(samples[i]);
  return out;
}

// Drains until the sources hold `count` chunks in total, or their first error.
base::Result<void> drain_until(std::vector<AudioCapture>& captures, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    TRY(drain_audio(captures));
    size_t total = 0;
    for (auto& c : captures) total += c.pending.size();
    if (total >= count || std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(1ms);
  }
}

// Chunks that follow each other without a gap, as one: whether the reader joins two packets
// depends on how soon it gets to the second, which a loaded machine can stretch.
template <typename Chunks>
std::vector<AudioChunk> contiguous(const Chunks& chunks) {
  std::vector<AudioChunk> out;
  for (const auto& chunk : chunks) {
    if (!out.empty() && out.back().end() == chunk.start) {
      out.back().samples.insert(out.back().samples.end(), chunk.samples.begin(), chunk.samples.end());
    } else {
      out.push_back(chunk);
    }
  }
  return out;
}

class AudioCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mf::succeeded(mf::CoInitializeEx(nullptr, mf::COINIT_MULTITHREADED)));
  }
  void TearDown() override {
    wasapi::stand_in::clear_manual_counter();
    mf::CoUninitialize();
  }
};

TEST_F(AudioCaptureTest, PacketsBecomeChunksOnTheCounterClock) {
  // The counter stands at 2 s when the timestamp-error packet is read.
  wasapi::stand_in::set_manual_counter(20'000'000);
  ScriptedEndpoint endpoint(EndpointScript{.packets = {
                                               {.frames = 480, .flags = 0, .qpc_position = ticks_of(1000), .first_value = 7},
                                               {.frames = 240, .flags = wasapi::AUDCLNT_BUFFERFLAGS_SILENT,
                                                .qpc_position = ticks_of(1480), .first_value = 9},
                                               {.frames = 100, .flags = wasapi::AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR,
                                                .qpc_position = 12345, .first_value = 1},
                                           }});
  ScopedEndpoint scoped(wasapi::eCapture, endpoint);
  auto capture = start_audio_capture(AudioSourceKind::Microphone);
  ASSERT_TRUE(capture) << capture.error().chain();
  std::vector<AudioCapture> captures;
  captures.push_back(std::move(*capture));
  ASSERT_TRUE(drain_until(captures, 2));
  if (captures[0].pending.back().end() != 96'000) {
    ASSERT_TRUE(drain_until(captures, 3));
  }
  const auto pending = contiguous(captures[0].pending);
  ASSERT_EQ(pending.size(), 2u);

  // The first two packets follow each other: one stretch.
  EXPECT_EQ(pending[0].start, 1000);
  ASSERT_EQ(pending[0].samples.size(), 960u + 480u);
  EXPECT_EQ(pending[0].samples[0], 7);
  EXPECT_EQ(pending[0].samples[959], 7 + 479);
  // Silent: zeros of the packet's length at its own position.
  EXPECT_EQ(std::vector<int16_t>(pending[0].samples.begin() + 960, pending[0].samples.end()),
            std::vector<int16_t>(480, 0));

  // Timestamp error: placed so that it ends when it was read (2 s = 96 000 frames).
  EXPECT_EQ(pending[1].start, 96'000 - 100);
  EXPECT_EQ(pending[1].end(), 96'000);

  EXPECT_EQ(endpoint.format().nSamplesPerSec, 48'000u);
  EXPECT_EQ(endpoint.format().nChannels, 2);
  EXPECT_EQ(endpoint.format().nBlockAlign, 4);
  EXPECT_EQ(endpoint.stream_flags() & wasapi::AUDCLNT_STREAMFLAGS_LOOPBACK, 0u);
  EXPECT_NE(endpoint.stream_flags() & wasapi::AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0u);

  captures.clear();
  EXPECT_FALSE(endpoint.running());
}

// The counter in 100-ns units is exact even where counter × 10 000 000 leaves 64 bits, and
// truncates toward zero below zero.
TEST_F(AudioCaptureTest, TheCounterClockIsExactForAnyCounterAndFrequency) {
  struct Case {
    int64_t counter;
    int64_t frequency;
    int64_t ticks;
  };
  for (const Case& c : {Case{20'000'000, 10'000'000, 20'000'000},
                        Case{3'000'000'000'000'000, 3'579'545, 8'380'953'445'200'437},
                        Case{-1'234'567, 3'579'545, -3'448'949},
                        Case{8'999'999'999'999'999'999, 2'000'000'000'000, 44'999'999'999'999},
                        Case{-8'999'999'999'999'999'999, 2'000'000'000'000, -44'999'999'999'999}}) {
    wasapi::stand_in::set_manual_counter(c.counter);
    EXPECT_EQ(audio_clock_now(c.frequency), c.ticks) << c.counter << " at " << c.frequency;
  }
}

TEST_F(AudioCaptureTest, PlaybackIsCapturedInLoopbackFromTheRenderEndpoint) {
  ScriptedEndpoint endpoint(EndpointScript{});
  ScopedEndpoint scoped(wasapi::eRender, endpoint);
  auto capture = start_audio_capture(AudioSourceKind::Playback);
  ASSERT_TRUE(capture) << capture.error().chain();
  EXPECT_TRUE(endpoint.running());
  EXPECT_NE(endpoint.stream_flags() & wasapi::AUDCLNT_STREAMFLAGS_LOOPBACK, 0u);
}

struct StartFailure {
  ScriptedStep step;
  wasapi::HRESULT result;
  const char* text;
};
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.text; }

class AudioStartFailureTest : public AudioCaptureTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(AudioStartFailureTest, ReportsTheFailureText) {
  ScriptedEndpoint endpoint(EndpointScript{.fail_at = GetParam().step, .result = GetParam().result});
  ScopedEndpoint scoped(wasapi::eCapture, endpoint);
  auto capture = start_audio_capture(AudioSourceKind::Microphone);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().chain(), GetParam().text);
  EXPECT_FALSE(endpoint.running());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AudioStartFailureTest,
    ::testing::Values(StartFailure{ScriptedStep::Endpoint, wasapi::E_NOTFOUND, "Element not found."},
                      StartFailure{ScriptedStep::Activate, wasapi::E_ACCESSDENIED, "access denied"},
                      StartFailure{ScriptedStep::Initialize, wasapi::AUDCLNT_E_UNSUPPORTED_FORMAT,
                                   "The audio format is not supported."},
                      StartFailure{ScriptedStep::Start, static_cast<com::HRESULT>(0x88890099), "error 0x88890099"}));

TEST_F(AudioCaptureTest, WithoutComTheThreadEndsWithoutAReport) {
  mf::stand_in::ScopedFaults faults;
  faults.force(mf::stand_in::Call::CoInitializeEx, mf::E_OUTOFMEMORY);
  auto capture = start_audio_capture(AudioSourceKind::Microphone);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().text(), "receiving on a closed channel");
}

TEST_F(AudioCaptureTest, AFailedPacketEndsTheSourceAfterItsEarlierChunks) {
  ScriptedEndpoint endpoint(EndpointScript{
      .packets = {{.frames = 10, .qpc_position = 0}, {.frames = 10, .qpc_position = ticks_of(10)},
                  {.frames = 10, .qpc_position = ticks_of(20)}},
      .fail_at = ScriptedStep::Packet,
      .result = wasapi::AUDCLNT_E_DEVICE_INVALIDATED,
      .fail_at_packet = 2});
  ScopedEndpoint scoped(wasapi::eCapture, endpoint);
  auto capture = start_audio_capture(AudioSourceKind::Microphone);
  ASSERT_TRUE(capture);
  std::vector<AudioCapture> captures;
  captures.push_back(std::move(*capture));
  auto drained = drain_until(captures, 3);
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().chain(), "The audio device is no longer available.");
  ASSERT_EQ(captures[0].pending.size(), 1u);
  EXPECT_EQ(captures[0].pending[0].samples.size(), 40u);
  // The ended source has no thread left to report.
  auto again = drain_audio(captures);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "audio device disconnected");
}

// A stall of the audio service ends in a burst: seconds of packets read in one go. Packets
// that follow each other become one chunk, so the queue keeps them all; packets with gaps
// between that overflow the queue are lost, leaving gaps, and the source goes on.
struct BurstCase {
  const char* name;
  // Frames between one packet's end and the next one's start.
  int64_t spacing;
  // Frames that reach `pending`, of 400 packets of 4.
  int64_t kept;
};
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class AudioBurstTest : public AudioCaptureTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(AudioBurstTest, DoesNotEndTheSource) {
  EndpointScript script;
  for (int i = 0; i < 400; ++i) {
    script.packets.push_back({.frames = 4, .qpc_position = ticks_of((4 + GetParam().spacing) * i)});
  }
  // Then one more, once the burst has been taken.
  script.packets.push_back({.frames = 4, .qpc_position = ticks_of(1'000'000)});
  script.released = 400;
  ScriptedEndpoint endpoint(std::move(script));
  ScopedEndpoint scoped(wasapi::eRender, endpoint);
  auto capture = start_audio_capture(AudioSourceKind::Playback);
  ASSERT_TRUE(capture);
  std::vector<AudioCapture> captures;
  captures.push_back(std::move(*capture));
  // Nothing is drained until the thread has taken the whole burst.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (endpoint.taken() < 400 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  auto frames_in = [&] {
    int64_t frames = 0;
    for (const auto& chunk : captures[0].pending) frames += static_cast<int64_t>(chunk.samples.size() / 2);
    return frames;
  };
  auto drain_to = [&](int64_t frames) -> base::Result<void> {
    while (frames_in() < frames && std::chrono::steady_clock::now() < deadline) {
      TRY(drain_audio(captures));
      std::this_thread::sleep_for(1ms);
    }
    return drain_audio(captures);
  };
  ASSERT_TRUE(drain_to(GetParam().kept));
  EXPECT_EQ(frames_in(), GetParam().kept);
  endpoint.release(401);
  auto drained = drain_to(GetParam().kept + 4);
  ASSERT_TRUE(drained) << drained.error().chain();
  EXPECT_EQ(frames_in(), GetParam().kept + 4);
  EXPECT_EQ(captures[0].pending.back().start, 1'000'000);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioBurstTest,
                         ::testing::Values(BurstCase{"Contiguous", 0, 1'600},
                                           BurstCase{"WithGaps", 1, 4 * static_cast<int64_t>(kAudioQueueChunks)}),
                         [](const auto& info) { return std::string(info.param.name); });

// A source whose start the service holds is given up at the deadline and starts once let go.
TEST_F(AudioCaptureTest, AStartCanBeWaitedForUntilADeadline) {
  ScriptedEndpoint endpoint(EndpointScript{.hold_at = ScriptedStep::Initialize});
  ScopedEndpoint scoped(wasapi::eCapture, endpoint);
  auto starting = begin_audio_capture(AudioSourceKind::Microphone);
  ASSERT_TRUE(starting);
  auto started = wait_for_start(*starting, std::chrono::steady_clock::now() + 20ms);
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started);
  endpoint.let_through();
  started = wait_for_start(*starting, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started);
  EXPECT_TRUE(endpoint.running());
}

// Sources opened ahead of a recording keep only their last 200 ms until the recording takes
// them over; let go, they stop without anyone waiting for them.
TEST_F(AudioCaptureTest, SourcesOpenedAheadKeepTheirLast200MsAndStopWhenLetGo) {
  EndpointScript script;
  for (int k = 0; k < 30; ++k) {
    script.packets.push_back(
        {.frames = 480, .qpc_position = static_cast<uint64_t>(10'000'000 + k * 100'000), .first_value = 1});
  }
  script.released = 0;
  ScriptedEndpoint mic(std::move(script));
  ScopedEndpoint scoped(wasapi::eCapture, mic);
  EarlyAudio early = open_early_audio(true, false);
  ASSERT_TRUE(early.microphone);
  EXPECT_FALSE(early.playback);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // One packet at a time, as the engine hands them over.
  for (size_t k = 1; k <= 30; ++k) {
    mic.release(k);
    while (mic.taken() < k && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
  }
  // The clock stands at 1.3 s, where the last packet ends.
  wasapi::stand_in::set_manual_counter(13'000'000);
  while (std::chrono::steady_clock::now() < deadline) {
    keep_recent(early);
    if (early.microphone->capture.delivered_until == 62'400) break;
    std::this_thread::sleep_for(1ms);
  }
  const auto& pending = early.microphone->capture.pending;
  ASSERT_FALSE(pending.empty());
  // The last 200 ms, from 1.1 s on, whole; every chunk that ended before them is gone.
  ASSERT_EQ(contiguous(pending).size(), 1u);
  EXPECT_LE(pending.front().start, 52'800);
  EXPECT_EQ(pending.back().end(), 62'400);
  for (const AudioChunk& chunk : pending) EXPECT_GT(chunk.end(), 52'800);

  base::Reaper reaper;
  let_go(early, reaper);
  EXPECT_FALSE(early.microphone);
  EXPECT_EQ(reaper.size(), 1u);
  reaper.join_all();
  EXPECT_FALSE(mic.running());
}

TEST(DrainAudio, ReportsHowASourceEnded) {
  {
    // A thread that stopped without a result.
    auto [sender, receiver] = base::bounded_channel<AudioChunk>(4);
    AudioCapture capture(std::move(receiver), base::make_stop_flag());
    capture.thread = std::move(*base::Thread::spawn("", [s = std::move(sender)] {}));
    std::vector<AudioCapture> captures;
    captures.push_back(std::move(capture));
    auto drained = drain_until(captures, SIZE_MAX);
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().text(), "audio thread stopped");
  }
  {
    // A thread that ended with success.
    auto [sender, receiver] = base::bounded_channel<AudioChunk>(4);
    AudioCapture capture(std::move(receiver), base::make_stop_flag());
    capture.thread = std::move(*base::Thread::spawn("", [s = std::move(sender), r = capture.result]() mutable {
      ASSERT_TRUE(s.try_send(ramp(0, 1, 0)));
      *r = CaptureResult{};
    }));
    std::vector<AudioCapture> captures;
    captures.push_back(std::move(capture));
    auto drained = drain_until(captures, SIZE_MAX);
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().text(), "audio device disconnected");
    // Its last chunk was delivered first.
    EXPECT_EQ(captures[0].pending.size(), 1u);
  }
}

TEST(MixAudio, OneSourceIsWrittenAsCapturedWithSilenceInTheHoles) {
  std::vector<AudioCapture> captures;
  captures.push_back(idle_capture());
  captures[0].pending.push_back(ramp(1000, 4, 100));
  captures[0].pending.push_back(ramp(1006, 2, 200));
  AudioTimeline timeline;
  timeline.windows.push_back({.capture_start = 1000, .media_position = 48'000, .length = 10});
  auto writer = com::adopt(new RecordingWriter());
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 0, true));
  ASSERT_EQ(writer->written.size(), 1u);
  EXPECT_EQ(writer->written[0].stream, 1u);
  EXPECT_EQ(writer->written[0].time, 10'000'000);
  EXPECT_EQ(writer->written[0].duration, 2083);
  EXPECT_EQ(left(writer->written[0].samples), (std::vector<int16_t>{100, 101, 102, 103, 0, 0, 200, 201, 0, 0}));
  EXPECT_TRUE(timeline.windows.empty());
}

TEST(MixAudio, TwoSourcesAreAveragedTowardZero) {
  std::vector<AudioCapture> captures;
  captures.push_back(idle_capture());
  captures.push_back(idle_capture());
  AudioChunk a{{3, -3, 5, -5, 7, 7, 9, -9}, 0};
  AudioChunk b{{2, -2}, 2};
  captures[0].pending.push_back(a);
  captures[1].pending.push_back(b);
  AudioTimeline timeline;
  timeline.windows.push_back({.capture_start = 0, .media_position = 0, .length = 4});
  auto writer = com::adopt(new RecordingWriter());
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 0, true));
  ASSERT_EQ(writer->written.size(), 1u);
  // Frame 2 is (7 + 2) / 2 and (7 − 2) / 2; the frames only the first source covers are halved.
  EXPECT_EQ(writer->written[0].samples, (std::vector<int16_t>{1, -1, 2, -2, 4, 2, 4, -4}));
}

TEST(MixAudio, AWindowWaitsUntilItsAudioIsCapturedUnlessFinal) {
  std::vector<AudioCapture> captures;
  captures.push_back(idle_capture());
  captures[0].pending.push_back(ramp(0, 4800, 1));
  AudioTimeline timeline;
  timeline.windows.push_back({.capture_start = 0, .media_position = 0, .length = 4800});
  auto writer = com::adopt(new RecordingWriter());
  // The window ends at 100 ms; with 60 ms of slack it is complete from a clock of 160 ms.
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 1'599'999, false));
  EXPECT_TRUE(writer->written.empty());
  EXPECT_EQ(timeline.windows.size(), 1u);
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 1'600'000, false));
  EXPECT_EQ(writer->written.size(), 1u);

  timeline.windows.push_back({.capture_start = 4800, .media_position = 4800, .length = 100});
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 0, true));
  EXPECT_EQ(writer->written.size(), 2u);
  EXPECT_EQ(writer->written[1].samples, std::vector<int16_t>(200, 0));
}

TEST(MixAudio, ChunksEndingAtTheWindowStartAreDroppedAndOneFrameOverlapCounts) {
  std::vector<AudioCapture> captures;
  captures.push_back(idle_capture());
  captures[0].pending.push_back(ramp(90, 10, 50));   // ends exactly at 100
  captures[0].pending.push_back(ramp(91, 10, 70));   // its last frame (79) is at 100
  AudioTimeline timeline;
  timeline.windows.push_back({.capture_start = 100, .media_position = 0, .length = 2});
  auto writer = com::adopt(new RecordingWriter());
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 0, true));
  EXPECT_EQ(left(writer->written[0].samples), (std::vector<int16_t>{79, 0}));
  ASSERT_EQ(captures[0].pending.size(), 1u);
  EXPECT_EQ(captures[0].pending[0].start, 91);
}

TEST(MixAudio, WithNoWindowWaitingOnlyTheLast200MsAreKept) {
  std::vector<AudioCapture> captures;
  captures.push_back(idle_capture());
  // Clock 1 s: 200 ms ago is frame 38 400.
  captures[0].pending.push_back(ramp(38'390, 10, 0));  // ends at 38 400
  captures[0].pending.push_back(ramp(38'391, 10, 0));  // ends after it
  AudioTimeline timeline;
  auto writer = com::adopt(new RecordingWriter());
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 10'000'000, false));
  ASSERT_EQ(captures[0].pending.size(), 1u);
  EXPECT_EQ(captures[0].pending[0].start, 38'391);
}

TEST(MixAudio, FailsWithoutAnAudioStreamOrAWritableSample) {
  std::vector<AudioCapture> captures;
  AudioTimeline timeline;
  timeline.windows.push_back({.capture_start = 0, .media_position = 0, .length = 1});
  auto writer = com::adopt(new RecordingWriter());
  auto mixed = mix_audio(timeline, captures, writer.Get(), std::nullopt, 0, true);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "audio stream unavailable");

  writer->fail_with = mf::E_OUTOFMEMORY;
  mixed = mix_audio(timeline, captures, writer.Get(), 1u, 0, true);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "out of memory");
  EXPECT_EQ(timeline.windows.size(), 1u);
}

TEST(ScheduleAudio, WindowsFollowTheVideoEndInStepsOf100Ms) {
  AudioTimeline timeline;
  // First frame: sample time 0, frame clock 1 s; one 60 fps frame is 800 samples.
  ASSERT_TRUE(schedule_audio(timeline, 10'000'000, 0, 166'666));
  EXPECT_EQ(timeline.estimate, 10'000'000);
  ASSERT_EQ(timeline.windows.size(), 1u);
  EXPECT_EQ(timeline.windows[0], (AudioWindow{.capture_start = 48'000, .media_position = 0, .length = 799}));
  EXPECT_EQ(timeline.next_position, 799);

  // A frame whose clock is 1 ms late moves the estimate 10 000 / 128 = 78 units.
  ASSERT_TRUE(schedule_audio(timeline, 10'000'000 + 166'666 + 10'000, 166'666, 166'666));
  EXPECT_EQ(timeline.estimate, 10'000'078);
  // And 100 ms late: only 100 units.
  ASSERT_TRUE(schedule_audio(timeline, 10'000'000 + 333'332 + 1'000'000, 333'332, 166'666));
  EXPECT_EQ(timeline.estimate, 10'000'178);

  // A 250 ms frame (after a hole) is cut into windows of at most 4 800.
  ASSERT_TRUE(schedule_audio(timeline, 20'000'000, 500'000, 2'500'000));
  std::vector<int64_t> lengths;
  for (const auto& w : timeline.windows) lengths.push_back(w.length);
  EXPECT_THAT(lengths, ::testing::ElementsAre(799, 800, 800, 4800, 4800, 2401));
  EXPECT_EQ(timeline.next_position, 14'400);
}

TEST(ScheduleAudio, AJumpOfMoreThanTwelveSecondsFails) {
  AudioTimeline timeline;
  // Ending exactly 576 000 samples ahead is still taken: a gap in the picture of up to 10 s
  // and the frames around it.
  ASSERT_TRUE(schedule_audio(timeline, 0, 0, kLongestAudioAhead));
  EXPECT_EQ(timeline.next_position, 576'000);
  auto jumped = schedule_audio(timeline, 0, kLongestAudioAhead, kLongestAudioAhead + 210);
  ASSERT_FALSE(jumped);
  EXPECT_EQ(jumped.error().text(), "camera timestamp jumped during recording");
}

// Without video, the audio a later frame may still place is kept: from the first waiting
// window on; with none waiting, from where the estimate puts the next window; 200 ms before
// either, and never more than 12 s back. Without an estimate (paused) only the last 200 ms.
TEST(HoldAudio, KeepsWhatALaterFrameMayStillPlace) {
  // Clock 20 s: 200 ms before is frame 950 400, 12 s before is 384 000.
  constexpr int64_t kClock = 200'000'000;
  struct Case {
    const char* name;
    AudioTimeline timeline;
    int64_t kept_from;
  };
  AudioTimeline waiting;
  waiting.windows.push_back({.capture_start = 600'000, .media_position = 0, .length = 10});
  AudioTimeline placed;  // the next window would start at 1 s + 12 s on the capture clock
  placed.estimate = 120'000'000;
  placed.next_position = 48'000;
  AudioTimeline far_behind;
  far_behind.estimate = 20'000'000;
  far_behind.next_position = 48'000;
  const Case cases[] = {
      {"no estimate", AudioTimeline{}, 950'400},
      {"a window waiting", waiting, 600'000},
      {"next window placed by the estimate", placed, 624'000 - 9'600},
      {"no further back than 12 s", far_behind, 384'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(held_from(c.timeline, kClock), c.kept_from);
    std::vector<AudioCapture> captures;
    captures.push_back(idle_capture());
    captures[0].pending.push_back(ramp(c.kept_from - 10, 10, 0));  // ends where the kept audio starts
    captures[0].pending.push_back(ramp(c.kept_from - 9, 10, 0));
    AudioTimeline timeline = c.timeline;
    ASSERT_TRUE(hold_audio(timeline, captures, kClock));
    ASSERT_EQ(captures[0].pending.size(), 1u);
    EXPECT_EQ(captures[0].pending[0].start, c.kept_from - 9);
  }
}

// The phone's picture stops for 1.5 s while the audio goes on; the frames after the gap
// either come late with the next timestamps (a phone held up, then carrying on from its
// clock) or are lost on the way until a key frame. The audio of the gap is written where the
// frames that follow place it, none of it silence.
struct GapCase {
  const char* name;
  // Frames after the gap that arrive but are not written (lost on the way: no key frame).
  int rejected;
  // Whether the first frame after the gap keeps the timestamp that follows the last one.
  bool late_first_frame;
};
void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

class AudioGapTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(AudioGapTest, TheFramesThatFollowPlaceTheAudioOfTheGap) {
  const GapCase& c = GetParam();
  constexpr int64_t kFrame = 333'333;
  constexpr int64_t kGap = 15'000'000;
  constexpr int64_t kStart = 10'000'000;  // the first frame's clock
  std::vector<AudioCapture> captures;
  captures.push_back(idle_capture());
  // The microphone's audio arrives in 10 ms chunks, each as soon as it is captured; every
  // sample is 1 000.
  int64_t captured = to_frames_for_test(kStart);
  auto capture_until = [&](int64_t clock) {
    for (; captured + 480 <= to_frames_for_test(clock); captured += 480) {
      captures[0].pending.push_back(AudioChunk{std::vector<int16_t>(960, 1'000), captured});
    }
  };
  AudioTimeline timeline;
  auto writer = com::adopt(new RecordingWriter());
  auto frame = [&](int64_t t, int64_t clock, bool written) {
    capture_until(clock);
    if (written) {
      ASSERT_TRUE(schedule_audio(timeline, clock, t, kFrame));
    }
    ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, clock, false));
  };
  for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(frame(i * kFrame, kStart + i * kFrame, true));
  // No frame for the gap: the recording thread only takes the audio, every 100 ms.
  for (int64_t idle = kStart + 10 * kFrame; idle < kStart + 10 * kFrame + kGap; idle += 1'000'000) {
    capture_until(idle);
    ASSERT_TRUE(hold_audio(timeline, captures, idle));
  }
  int i = 10;
  if (c.late_first_frame) {
    ASSERT_NO_FATAL_FAILURE(frame(i * kFrame, kStart + i * kFrame + kGap, true));
    ++i;
  }
  for (int k = 0; k < c.rejected; ++k, ++i) {
    ASSERT_NO_FATAL_FAILURE(frame(i * kFrame + kGap, kStart + i * kFrame + kGap, false));
  }
  for (int n = 0; n < 10; ++n, ++i) {
    ASSERT_NO_FATAL_FAILURE(frame(i * kFrame + kGap, kStart + i * kFrame + kGap, true));
  }
  capture_until(kStart + i * kFrame + kGap + 1'000'000);
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 0, true));

  std::vector<int16_t> all;
  for (const auto& w : writer->written) {
    auto l = left(w.samples);
    all.insert(all.end(), l.begin(), l.end());
  }
  // The clip's audio from its start to the end of its last frame, every sample captured.
  ASSERT_EQ(static_cast<int64_t>(all.size()), to_frames_for_test(i * kFrame + kGap));
  const auto silent = std::count(all.begin(), all.end(), int16_t{0});
  EXPECT_EQ(silent, 0) << "first silent sample at " << std::find(all.begin(), all.end(), int16_t{0}) - all.begin();
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioGapTest,
                         ::testing::Values(GapCase{"TimestampsJumpAtOnce", 0, false},
                                           GapCase{"ALateFrameThenTheJump", 0, true},
                                           GapCase{"FramesLostUntilAKeyFrame", 5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A source whose audio arrives late (a sound server that buffers its start) is waited for, up
// to a second; after that its missing audio is silence.
TEST(MixAudio, AWindowWaitsForASourceThatDeliversLate) {
  std::vector<AudioCapture> captures;
  captures.push_back(idle_capture());
  captures.push_back(idle_capture());
  captures[0].pending.push_back(ramp(0, 4'800, 100));
  captures[1].pending.push_back(ramp(0, 2'400, 100));  // half the window so far
  AudioTimeline timeline;
  timeline.windows.push_back({.capture_start = 0, .media_position = 0, .length = 4'800});
  auto writer = com::adopt(new RecordingWriter());
  // The window's end is 500 ms behind the clock, but the second source has not got there.
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 6'000'000, false));
  EXPECT_TRUE(writer->written.empty());
  captures[1].pending.push_back(ramp(2'400, 2'400, 2'500));
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 6'000'000, false));
  ASSERT_EQ(writer->written.size(), 1u);
  EXPECT_EQ(left(writer->written[0].samples)[4'000], (100 + 4'000 + 2'500 + 1'600) / 2);

  // A source that sends nothing more is given up a second after the window's end.
  timeline.windows.push_back({.capture_start = 4'800, .media_position = 4'800, .length = 4'800});
  captures[0].pending.push_back(ramp(4'800, 4'800, 100));
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 11'999'999, false));
  EXPECT_EQ(writer->written.size(), 1u);
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 12'000'000, false));
  ASSERT_EQ(writer->written.size(), 2u);
  EXPECT_EQ(left(writer->written[1].samples)[0], 50);
}

// A recording that ends after its last frame (its picture lost, or stopped during a gap)
// keeps the audio up to its end, as far as the estimate places it.
TEST(ScheduleAudio, UntilTheEndOfARecordingThatOutlivedItsLastFrame) {
  AudioTimeline timeline;
  schedule_audio_until(timeline, 50'000'000);
  EXPECT_TRUE(timeline.windows.empty()) << "nothing to place without an estimate";

  ASSERT_TRUE(schedule_audio(timeline, 10'000'000, 0, 333'333));
  // 3 s after the first frame's clock: 3 s of the file.
  schedule_audio_until(timeline, 40'000'000);
  EXPECT_EQ(timeline.next_position, 144'000);
  EXPECT_EQ(timeline.windows.back().capture_start + timeline.windows.back().length, 192'000);
  // Never further than 12 s past what was scheduled.
  schedule_audio_until(timeline, 500'000'000);
  EXPECT_EQ(timeline.next_position, 144'000 + 576'000);
}

// After a pause the audio goes on from a later moment; the step between the last sample before
// the pause and the first after it is faded over 10 ms instead of jumping.
TEST(MixAudio, TheStepAtAResumeIsFaded) {
  std::vector<AudioCapture> captures;
  captures.push_back(idle_capture());
  // Before the pause: −3 000 from 1 s on; after it: +1 000 from 3 s on.
  captures[0].pending.push_back(AudioChunk{std::vector<int16_t>(2 * 4'800, -3'000), 48'000});
  captures[0].pending.push_back(AudioChunk{std::vector<int16_t>(2 * 9'600, 1'000), 144'000});
  AudioTimeline timeline;
  auto writer = com::adopt(new RecordingWriter());
  ASSERT_TRUE(schedule_audio(timeline, 10'000'000, 0, 1'000'000));
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 0, true));
  // The resume: the estimate starts over, and the next 100 ms follow in the file.
  timeline.estimate.reset();
  ASSERT_TRUE(schedule_audio(timeline, 31'000'000, 1'000'000, 1'000'000));
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 0, true));
  std::vector<int16_t> all;
  for (const auto& w : writer->written) {
    auto l = left(w.samples);
    all.insert(all.end(), l.begin(), l.end());
  }
  ASSERT_EQ(all.size(), 9'600u);
  int steepest = 0;
  for (size_t n = 1; n < all.size(); ++n) steepest = std::max(steepest, std::abs(all[n] - all[n - 1]));
  // 4 000 over 480 frames: about 8 a frame.
  EXPECT_LE(steepest, 10);
  EXPECT_EQ(all[4'799], -3'000);
  EXPECT_EQ(all[4'800 + 480], 1'000);
  EXPECT_EQ(all.back(), 1'000);
}

TEST_F(AudioCaptureTest, TwoScriptedSourcesAreScheduledAndMixed) {
  // Both sources capture the same 100 ms from 1 s on; the file's video starts at that time.
  ScriptedEndpoint mic(EndpointScript{.packets = {{.frames = 4800, .qpc_position = 10'000'000, .first_value = 100}}});
  ScriptedEndpoint output(EndpointScript{.packets = {{.frames = 4800, .qpc_position = 10'000'000, .first_value = 300}}});
  ScopedEndpoint scoped_mic(wasapi::eCapture, mic);
  ScopedEndpoint scoped_output(wasapi::eRender, output);
  std::vector<AudioCapture> captures;
  captures.push_back(std::move(*start_audio_capture(AudioSourceKind::Microphone)));
  captures.push_back(std::move(*start_audio_capture(AudioSourceKind::Playback)));
  ASSERT_TRUE(drain_until(captures, 2));

  AudioTimeline timeline;
  auto writer = com::adopt(new RecordingWriter());
  for (int frame = 0; frame < 6; ++frame) {
    const int64_t t = frame * 333'333;
    ASSERT_TRUE(schedule_audio(timeline, 10'000'000 + t, t, 333'333));
    ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 10'000'000 + t, false));
  }
  ASSERT_TRUE(mix_audio(timeline, captures, writer.Get(), 1u, 0, true));
  std::vector<int16_t> all;
  for (const auto& w : writer->written) {
    auto l = left(w.samples);
    all.insert(all.end(), l.begin(), l.end());
  }
  ASSERT_EQ(all.size(), 9'599u);
  EXPECT_EQ(all[0], 200);        // (100 + 300) / 2
  EXPECT_EQ(all[4799], 200 + 4799);
  EXPECT_EQ(all[4800], 0);       // nothing was captured after 100 ms
}

}  // namespace
}  // namespace audio
