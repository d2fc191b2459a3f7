#include "app/src/audio/audio_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/src/audio/audio_test_util.h"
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
