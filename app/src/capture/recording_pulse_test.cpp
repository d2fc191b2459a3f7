// A recording with both audio sources from a real PulseAudio server that the test starts for
// itself: its own runtime folder and home, a null sink for the computer's playback and a
// microphone that hears a second one, the room, each with a tone the test plays into it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "app/src/audio/audio_capture.h"
#include "app/src/capture/recording.h"
#include "app/src/capture/test_home.h"
#include "base/env.h"
#include "base/testing/child_process.h"
#include "platform/host_words.h"
#include "platform/mf/mp4_probe.h"
#include "platform/mf/test_stream.h"

namespace capture {
namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;

// The tones of the playback and of the room: apart, so that the mix of the two cannot cancel
// out as one tone heard twice with a delay between does.
constexpr double kPlaybackTone = 440.0;
constexpr double kRoomTone = 660.0;

// A 16-bit stereo WAV file of a tone at half scale.
void write_tone(const std::filesystem::path& path, int seconds, double hz) {
  constexpr uint32_t kRate = 48'000;
  const uint32_t frames = kRate * static_cast<uint32_t>(seconds);
  const uint32_t data_bytes = frames * 4;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(kRate);
  u32(kRate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(16'384.0 * std::sin(2.0 * M_PI * hz * i / kRate));
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v));
  }
}

// The amplitude of the `hz` sine in 48 kHz `samples`: one bin of their Fourier transform.
double amplitude_at(const std::vector<float>& samples, double hz) {
  double re = 0.0, im = 0.0;
  for (size_t n = 0; n < samples.size(); ++n) {
    const double w = 2.0 * M_PI * hz * static_cast<double>(n) / 48'000.0;
    re += samples[n] * std::cos(w);
    im -= samples[n] * std::sin(w);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(samples.size());
}

std::vector<float> left_channel(const std::vector<float>& stereo) {
  std::vector<float> left;
  for (size_t i = 0; i < stereo.size(); i += 2) left.push_back(stereo[i]);
  return left;
}

bool have_program(const char* name) {
  return base::testing::run({"sh", "-c", std::string("command -v ") + name}, 10s).status == 0;
}

class PulseRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("pulseaudio") || !have_program("pactl") || !have_program("paplay")) {
      GTEST_SKIP() << "needs pulseaudio, pactl and paplay";
    }
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    // The server's log goes to a file: a pipe nobody reads would fill and stall the server.
    const std::string log = (home_.path() / "pulseaudio.log").string();
    server_ = ChildProcess::spawn(
        {"sh", "-c",
         "exec pulseaudio --daemonize=no -n --load=module-native-protocol-unix "
         "--load='module-null-sink sink_name=speakers rate=48000' "
         "--load='module-null-sink sink_name=room rate=48000' "
         "--load='module-remap-source source_name=mic master=room.monitor' "
         "--exit-idle-time=-1 --disable-shm=true >'" + log + "' 2>&1"});
    ASSERT_TRUE(server_);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (base::testing::run({"pactl", "info"}, 5s).status != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(50ms);
    }
    // The captures take the server's defaults, which it picks itself among two sinks.
    ASSERT_EQ(base::testing::run({"pactl", "set-default-sink", "speakers"}, 5s).status, 0);
    ASSERT_EQ(base::testing::run({"pactl", "set-default-source", "mic"}, 5s).status, 0);
    // A null sink renders in blocks as long as the latency its clients ask for, which is
    // seconds until one asks for less; a listener at 10 ms keeps the blocks short for the
    // whole test. Then wait until 100 ms of audio come through.
    for (const std::string sink : {"speakers", "room"}) {
      const std::string record = "parec --latency-msec=10 --rate=48000 --device=" + sink + ".monitor";
      listeners_.push_back(ChildProcess::spawn({"sh", "-c", "exec " + record + " >/dev/null"}));
      ASSERT_TRUE(listeners_.back());
      while (base::testing::run({"sh", "-c", "timeout 2 " + record + " | head -c 19200 | wc -c"}, 5s)
                 .output.find("19200") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      }
    }
  }

  // Holds the sound server, as a slow device would, until `resume` or for at most `longest`;
  // the recording thread's start waits on it meanwhile.
  void hold_server(std::chrono::milliseconds longest) {
    ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
    watchdog_ = std::async(std::launch::async, [this, longest, resumed = resume_.get_future()] {
      const bool early = resumed.wait_for(longest) == std::future_status::ready;
      kill(server_->pid(), SIGCONT);
      return early;
    });
  }
  // Whether the server was still held when this was called.
  bool resume() {
    resume_.set_value();
    return watchdog_.get();
  }

  // Frame `i` of `pictures` at 30 fps as the worker would hand it over now.
  static RecordedFrame frame_of(const std::vector<mf_testing::EncodedPicture>& pictures, size_t i,
                                int64_t counter_frequency) {
    RecordedFrame frame;
    frame.data = pictures[i].data;
    frame.header.keyframe = pictures[i].keyframe;
    frame.header.frame_id = static_cast<uint32_t>(i);
    frame.header.timestamp_us = i * 33'333;
    frame.clock = audio::audio_clock_now(counter_frequency);
    return frame;
  }

  std::vector<std::filesystem::path> clips() const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(home_.path() / "Videos" / "Tovra", error)) {
      files.push_back(entry.path());
    }
    return files;
  }

  size_t video_packets(const std::filesystem::path& file) {
    auto probed = mf_testing::probe_mp4(file);
    EXPECT_TRUE(probed) << probed.error().chain();
    if (!probed) return 0;
    for (const auto& track : probed->tracks) {
      if (track.video) return track.packets.size();
    }
    return 0;
  }

  // Plays a tone into the speakers and another into the room, starts a recording of `sources`
  // into `capture` and hands it two seconds of frames in real time, as the worker would; then
  // drops the recorder.
  // Starting the captures may take longer than the queue's frames on a slow (or sanitized)
  // build; these tests are about the audio, so the frames start once the file is open.
  void record_tone(AudioSources sources, const std::shared_ptr<CaptureState>& capture, size_t frames = 60,
                   const std::function<void(size_t)>& before_frame = {}) {
    auto pictures = mf_testing::encode_stream({.width = 320, .height = 240, .fps = 30, .keyframe_interval = 30},
                                              static_cast<int>(frames), mf_testing::paint_moving_pattern);
    ASSERT_TRUE(pictures);
    ASSERT_NO_FATAL_FAILURE(play_tones());

    capture->audio_sources.set(sources);
    capture->recording.store(true);
    auto recorder = start_recording(net::Codec::H264, 320, 240, 30, capture);
    ASSERT_TRUE(recorder) << recorder.error().chain();
    ASSERT_NO_FATAL_FAILURE(wait_until_open(*capture));
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < pictures->size(); ++i) {
      std::this_thread::sleep_until(start + i * 33'333us);
      if (before_frame) before_frame(i);
      ASSERT_EQ(recorder->offer(frame_of(*pictures, i, recorder->counter_frequency)), Recorder::Offer::Taken)
          << i << " " << (capture->notice.get() ? capture->notice.get()->text : "");
    }
  }

  void wait_until_open(const CaptureState& capture) {
    const auto opened_by = std::chrono::steady_clock::now() + 20s;
    while (!capture.recording_started.get() && std::chrono::steady_clock::now() < opened_by) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(capture.recording_started.get()) << "the recording did not start";
  }

  void play_tones() {
    for (const auto& [sink, hz] : {std::pair{"speakers", kPlaybackTone}, std::pair{"room", kRoomTone}}) {
      const auto tone = home_.path() / (std::string(sink) + ".wav");
      write_tone(tone, 10, hz);
      players_.push_back(ChildProcess::spawn({"paplay", std::string("--device=") + sink, tone.string()}));
      ASSERT_TRUE(players_.back());
    }
    // The recording starts once the tones play: on a busy machine the players take a while to
    // connect, and a clip recorded before that is silent.
    const auto playing_by = std::chrono::steady_clock::now() + 20s;
    while (std::ranges::count(base::testing::run({"pactl", "list", "short", "sink-inputs"}, 5s).output, '\n') <
           std::ssize(players_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), playing_by) << "the tones never started";
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);
  }

  void TearDown() override {
    if (watchdog_.valid()) resume();
  }

  TestHome home_{"tovra-pulse"};
  // The marks of the clips being written go to the test's own data folder.
  base::ScopedEnvVar local_app_data_{"LOCALAPPDATA", (home_.path() / "local").string()};
  std::filesystem::path runtime_ = home_.path() / "runtime";
  base::ScopedEnvVar runtime_var_{"XDG_RUNTIME_DIR", runtime_.string()};
  base::ScopedEnvVar pulse_var_{"PULSE_RUNTIME_PATH", (runtime_ / "pulse").string()};
  base::ScopedEnvVar server_var_{"PULSE_SERVER", std::nullopt};
  std::unique_ptr<ChildProcess> server_;
  std::vector<std::unique_ptr<ChildProcess>> listeners_;
  std::vector<std::unique_ptr<ChildProcess>> players_;
  std::promise<void> resume_;
  std::future<bool> watchdog_;
};

TEST_F(PulseRecordingTest, BothSourcesAreMixedIntoAnAudibleClip) {
  auto capture = std::make_shared<CaptureState>();
  ASSERT_NO_FATAL_FAILURE(record_tone({.microphone = true, .playback = true}, capture));

  auto notice = capture->notice.get();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text, "recording saved \xC2\xB7 Videos / Tovra");
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(home_.path() / "Videos" / "Tovra")) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  auto file = mf_testing::probe_mp4(files[0]);
  ASSERT_TRUE(file) << file.error().chain();
  ASSERT_EQ(file->tracks.size(), 2u);
  EXPECT_EQ(file->tracks[1].codec, "aac");
  auto samples = mf_testing::decode_mp4_audio(files[0]);
  ASSERT_TRUE(samples);
  // About two seconds of audio with both tones in it. Each is at half scale; the mix halves
  // them to 0.25, which the servers' start-up latency lowers a little over the whole clip.
  EXPECT_NEAR(static_cast<double>(samples->size()) / 2, 96'000.0, 4'800.0);
  const std::vector<float> left = left_channel(*samples);
  EXPECT_GT(amplitude_at(left, kPlaybackTone), 0.1) << "the playback is missing";
  EXPECT_GT(amplitude_at(left, kRoomTone), 0.1) << "the microphone is missing";
}

// A steady tone from the computer's playback comes out steady. Where two of the capture's
// chunks overlap the mix adds them, a spike; where they part it leaves silence, a gap; either
// also breaks the tone's phase, which a sine's own recurrence
// x[n + 1] + x[n - 1] = 2 cos(w) x[n] shows sample by sample.
TEST_F(PulseRecordingTest, ASteadyToneHasNoSpikeAndNoGap) {
  auto capture = std::make_shared<CaptureState>();
  ASSERT_NO_FATAL_FAILURE(record_tone({.microphone = false, .playback = true}, capture));

  auto files = clips();
  ASSERT_EQ(files.size(), 1u);
  auto samples = mf_testing::decode_mp4_audio(files[0]);
  ASSERT_TRUE(samples);
  const std::vector<float> left = left_channel(*samples);
  // Two seconds of clip; left out are the first half second, which may precede the
  // capture's start, and the last 200 ms.
  ASSERT_GT(left.size(), 80'000u);
  const double twice_cos = 2.0 * std::cos(2.0 * M_PI * 440.0 / 48'000.0);
  constexpr size_t kBlock = 240;  // 5 ms
  double lowest_peak = 1.0, highest_peak = 0.0, worst_break = 0.0;
  size_t spikes = 0, gaps = 0, breaks = 0;
  for (size_t block = 24'000; block + kBlock < left.size() - 9'600; block += kBlock) {
    double peak = 0.0, broken = 0.0;
    for (size_t n = block; n < block + kBlock; ++n) {
      peak = std::max(peak, std::abs(static_cast<double>(left[n])));
      broken = std::max(broken, std::abs(left[n + 1] + left[n - 1] - twice_cos * left[n]));
    }
    lowest_peak = std::min(lowest_peak, peak);
    highest_peak = std::max(highest_peak, peak);
    worst_break = std::max(worst_break, broken);
    spikes += peak > 0.6;
    gaps += peak < 0.4;
    breaks += broken > 0.03;
  }
  EXPECT_EQ(spikes, 0u) << "highest peak " << highest_peak;
  EXPECT_EQ(gaps, 0u) << "lowest peak " << lowest_peak;
  EXPECT_EQ(breaks, 0u) << "worst break " << worst_break;
}

// The sound server stalls for 2 s in the middle of a recording with both sources: the clip
// goes on to its end, with all its frames and audio all along (silence where none came).
TEST_F(PulseRecordingTest, AStalledSoundServerLeavesAGapNotTheEnd) {
  auto capture = std::make_shared<CaptureState>();
  ASSERT_NO_FATAL_FAILURE(record_tone({.microphone = true, .playback = true}, capture, 105, [&](size_t i) {
    if (i == 15) hold_server(2000ms);
  }));
  EXPECT_FALSE(resume()) << "the server was held for 2 s";

  ASSERT_TRUE(capture->notice.get());
  EXPECT_EQ(capture->notice.get()->text, "recording saved \xC2\xB7 Videos / Tovra");
  auto files = clips();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(video_packets(files[0]), 105u);
  auto samples = mf_testing::decode_mp4_audio(files[0]);
  ASSERT_TRUE(samples);
  EXPECT_NEAR(static_cast<double>(samples->size()) / 2, 168'000.0, 4'800.0);
}

// A sound server that answers 1.5 s late holds the recording thread's start for as long;
// the frames wait for it, and the clip has all of them.
TEST_F(PulseRecordingTest, FramesWaitForASlowStart) {
  auto pictures = mf_testing::encode_stream({.width = 320, .height = 240, .fps = 30, .keyframe_interval = 30}, 75,
                                            mf_testing::paint_moving_pattern);
  ASSERT_TRUE(pictures);
  auto capture = std::make_shared<CaptureState>();
  capture->audio_sources.set({.microphone = true, .playback = true});
  capture->recording.store(true);
  hold_server(3000ms);
  auto recorder = start_recording(net::Codec::H264, 320, 240, 30, capture);
  ASSERT_TRUE(recorder) << recorder.error().chain();

  // Frames in real time: 45 while the server is held, more than the 32 of a running recording.
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < pictures->size(); ++i) {
    std::this_thread::sleep_until(start + i * 33'333us);
    if (i == 45) {
      EXPECT_TRUE(resume()) << "the server was held for the first 45 frames";
    }
    ASSERT_EQ(recorder->offer(frame_of(*pictures, i, recorder->counter_frequency)), Recorder::Offer::Taken)
        << i << " " << (capture->notice.get() ? capture->notice.get()->text : "");
  }
  recorder = base::fail("dropped");

  ASSERT_TRUE(capture->notice.get());
  EXPECT_EQ(capture->notice.get()->text, "recording saved \xC2\xB7 Videos / Tovra");
  auto files = clips();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(video_packets(files[0]), pictures->size());
}

// The worker lets go of a recording whose thread is held without waiting for it; the thread
// finishes the file on its own, and shut-down waits for that. Let go before its audio started,
// the recording no longer waits for the audio: no later audio could go under its frames.
TEST_F(PulseRecordingTest, FinishingInTheBackgroundNeverWaitsForTheRecordingThread) {
  auto pictures = mf_testing::encode_stream({.width = 320, .height = 240, .fps = 30, .keyframe_interval = 30}, 10,
                                            mf_testing::paint_moving_pattern);
  ASSERT_TRUE(pictures);
  CaptureController controller(make_capture_shares(false), std::nullopt);
  auto capture = controller.capture;
  capture->audio_sources.set({.microphone = true, .playback = false});
  capture->recording.store(true);
  hold_server(5000ms);
  auto recorder = start_recording(net::Codec::H264, 320, 240, 30, capture);
  ASSERT_TRUE(recorder) << recorder.error().chain();
  for (size_t i = 0; i < pictures->size(); ++i) {
    ASSERT_EQ(recorder->offer(frame_of(*pictures, i, recorder->counter_frequency)), Recorder::Offer::Taken);
  }

  recorder->finish_in_background();
  const auto done = recorder->progress->done;
  const auto finished_by = std::chrono::steady_clock::now() + 4s;
  while (!done->load() && std::chrono::steady_clock::now() < finished_by) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done->load()) << "the clip waited for the audio";
  EXPECT_TRUE(resume()) << "the worker waited for the held recording thread";
  EXPECT_EQ(capture->finishing_recordings.size(), 1u);

  shutdown_capture(controller);
  EXPECT_EQ(capture->finishing_recordings.size(), 0u);
  ASSERT_TRUE(capture->notice.get());
  EXPECT_EQ(capture->notice.get()->text,
            "audio missing \xC2\xB7 clip saved to Videos / Tovra (" + std::string(host_words::kCheckMicrophone) + ")");
  auto files = clips();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(video_packets(files[0]), pictures->size());
}

// The program quits while the sound server does not answer, with a recording of both sources
// running: the quit is over while the server is still held, and the clip is saved with every
// frame. The server stalls either before the recording starts (its sources never start) or
// in the middle of it (its sources do not stop).
struct StalledQuitCase {
  const char* name;
  // The frame before which the server is held.
  size_t held_from;
  // The notice of the saved clip.
  std::string notice;
};
void PrintTo(const StalledQuitCase& c, std::ostream* os) { *os << c.name; }

class PulseQuitTest : public PulseRecordingTest, public ::testing::WithParamInterface<StalledQuitCase> {};

TEST_P(PulseQuitTest, EndsWhileTheServerIsHeldWithTheClipSaved) {
  const StalledQuitCase& c = GetParam();
  auto pictures = mf_testing::encode_stream({.width = 320, .height = 240, .fps = 30, .keyframe_interval = 30}, 45,
                                            mf_testing::paint_moving_pattern);
  ASSERT_TRUE(pictures);
  ASSERT_NO_FATAL_FAILURE(play_tones());
  CaptureController controller(make_capture_shares(false), std::nullopt);
  auto capture = controller.capture;
  capture->audio_sources.set({.microphone = true, .playback = true});
  capture->recording.store(true);
  if (c.held_from == 0) hold_server(15'000ms);
  auto recorder = start_recording(net::Codec::H264, 320, 240, 30, capture);
  ASSERT_TRUE(recorder) << recorder.error().chain();
  if (c.held_from > 0) {
    ASSERT_NO_FATAL_FAILURE(wait_until_open(*capture));
  }
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < pictures->size(); ++i) {
    std::this_thread::sleep_until(start + i * 33'333us);
    if (i == c.held_from && i > 0) hold_server(15'000ms);
    ASSERT_EQ(recorder->offer(frame_of(*pictures, i, recorder->counter_frequency)), Recorder::Offer::Taken) << i;
  }

  // The worker lets the recording go and the program shuts its capture down.
  recorder->finish_in_background(RecordingEnd{audio::audio_clock_now(recorder->counter_frequency), std::nullopt});
  shutdown_capture(controller);
  EXPECT_TRUE(resume()) << "the quit waited for the sound server";

  ASSERT_TRUE(capture->notice.get());
  EXPECT_EQ(capture->notice.get()->text, c.notice);
  auto files = clips();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".mp4");
  EXPECT_EQ(video_packets(files[0]), pictures->size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PulseQuitTest,
    ::testing::Values(StalledQuitCase{"HeldBeforeTheStart", 0,
                                      "audio missing \xC2\xB7 clip saved to Videos / Tovra (" +
                                          std::string(host_words::kCheckMicrophone) + ")"},
                      StalledQuitCase{"HeldWhileRecording", 30, "recording saved \xC2\xB7 Videos / Tovra"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace capture
