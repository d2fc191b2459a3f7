// Draining, scheduling and mixing the captured audio into a file's samples, on either platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/src/audio/audio_capture.h"
#include "app/src/audio/audio_test_util.h"

namespace audio {
namespace {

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
  EXPECT_EQ(mixed.error().platform_code(), static_cast<uint32_t>(mf::E_OUTOFMEMORY));
#ifndef _WIN32  // the stand-in's text; Windows words it itself
  EXPECT_EQ(mixed.error().text(), "out of memory");
#endif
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

}  // namespace
}  // namespace audio
