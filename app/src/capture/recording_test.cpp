#include "app/src/capture/recording.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/src/capture/clip_recovery.h"
#include "app/src/capture/test_home.h"
#include "base/diag.h"
#include "base/testing/child_process.h"
#include "platform/mf/faults.h"
#include "platform/host_words.h"
#include "platform/mf/mp4_probe.h"
#include "platform/mf/test_stream.h"
#include "platform/wasapi/scripted_endpoint.h"
#include "platform/wasapi/stand_in.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#include <sanitizer/allocator_interface.h>
#define TOVRA_SANITIZER_HEAP 1
#endif
#endif

namespace capture {
namespace {

using namespace std::chrono_literals;
using mf_testing::Mp4File;
using wasapi::stand_in::EndpointScript;
using wasapi::stand_in::ScopedEndpoint;
using wasapi::stand_in::ScriptedEndpoint;
using wasapi::stand_in::ScriptedPacket;
using wasapi::stand_in::ScriptedStep;

constexpr int64_t kFrame30 = 333'333;
// Frames are 33 333 µs apart on the phone's clock: 333 330 in the file.
constexpr uint64_t kPhoneFrameUs = 33'333;
constexpr uint64_t kPhoneStartUs = 5'000'000;
// The performance-counter clock of the first frame (100 ns).
constexpr int64_t kClockStart = 100'000'000;

const std::vector<mf_testing::EncodedPicture>& pictures() {
  static const auto stream = [] {
    auto encoded = mf_testing::encode_stream({.width = 320, .height = 240, .fps = 30, .keyframe_interval = 10}, 60,
                                             mf_testing::paint_moving_pattern);
    EXPECT_TRUE(encoded);
    return encoded ? std::move(*encoded) : std::vector<mf_testing::EncodedPicture>{};
  }();
  return stream;
}

// Picture `i` of the stream as the worker would hand it over, with the phone's frame id and
// time following `i` unless given.
RecordedFrame frame_of(size_t i, bool paused = false, std::optional<uint32_t> id = std::nullopt,
                       std::optional<uint64_t> timestamp_us = std::nullopt) {
  const auto& picture = pictures().at(i % pictures().size());
  RecordedFrame frame;
  frame.data = picture.data;
  frame.header.frame_id = id.value_or(static_cast<uint32_t>(1000 + i));
  frame.header.timestamp_us = timestamp_us.value_or(kPhoneStartUs + i * kPhoneFrameUs);
  frame.header.keyframe = picture.keyframe;
  frame.paused = paused;
  frame.clock = kClockStart + static_cast<int64_t>(i) * kFrame30;
  return frame;
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pictures().empty());
    capture_->recording.store(true);
  }

  std::filesystem::path folder() const { return home_.path() / "Videos" / "Tovra"; }

  // Every file the recordings left in the folder.
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder(), error)) out.push_back(entry.path());
    return out;
  }

  // Records `frames` and ends the recording by dropping the recorder.
  void record(std::vector<RecordedFrame> frames) {
    auto recorder = start_recording(net::Codec::H264, 320, 240, 30, capture_);
    ASSERT_TRUE(recorder) << recorder.error().chain();
    for (auto& frame : frames) {
      // The recording thread takes frames as they come; a full queue is the test's fault.
      while (true) {
        auto sent = recorder->sender->try_send(frame);
        if (sent || sent.error() == base::SendError::Closed) break;
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  Mp4File probe_single_clip() {
    auto all = files();
    EXPECT_EQ(all.size(), 1u);
    if (all.size() != 1) return {};
    EXPECT_EQ(all[0].extension(), ".mp4");
    auto file = mf_testing::probe_mp4(all[0]);
    EXPECT_TRUE(file) << file.error().chain();
    return file ? *file : Mp4File{};
  }

  std::string notice() const {
    auto n = capture_->notice.get();
    return n ? n->text : std::string();
  }

  TestHome home_{"tovra-recording"};
  // The marks of the clips being written go to the test's own data folder.
  base::ScopedEnvVar local_app_data_{"LOCALAPPDATA", (home_.path() / "local").string()};
  std::shared_ptr<CaptureState> capture_ = std::make_shared<CaptureState>();
};

std::vector<int64_t> video_times(const Mp4File& file) {
  std::vector<int64_t> times;
  for (const auto& track : file.tracks) {
    if (!track.video) continue;
    for (const auto& packet : track.packets) times.push_back(packet.time);
  }
  return times;
}

// While its clip is written a recording's mark names it, so that a run that ends without
// finishing the clip leaves it for the next start to repair; the finished clip has none.
TEST_F(RecordingTest, TheClipIsMarkedWhileItIsWritten) {
  auto recorder = start_recording(net::Codec::H264, 320, 240, 30, capture_);
  ASSERT_TRUE(recorder) << recorder.error().chain();
  ASSERT_TRUE(recorder->sender->try_send(frame_of(0)));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (files().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(open_clips(), files());
  recorder = base::fail("dropped");
  EXPECT_TRUE(open_clips().empty());
  EXPECT_EQ(notice(), "recording saved \xC2\xB7 Videos / Tovra");
}

TEST_F(RecordingTest, WritesTheStreamFromTimeZero) {
  std::vector<RecordedFrame> frames;
  for (size_t i = 0; i < 20; ++i) frames.push_back(frame_of(i));
  record(std::move(frames));

  Mp4File file = probe_single_clip();
  ASSERT_EQ(file.tracks.size(), 1u);
  EXPECT_EQ(file.tracks[0].codec, "h264");
  EXPECT_EQ(file.tracks[0].width, 320);
  EXPECT_EQ(file.tracks[0].height, 240);
  auto times = video_times(file);
  ASSERT_EQ(times.size(), 20u);
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], static_cast<int64_t>(i) * 333'330) << i;
  EXPECT_EQ(file.tracks[0].packets.back().duration, kFrame30);
  EXPECT_NEAR(static_cast<double>(file.duration), 19.0 * 333'330 + kFrame30, 20'000.0);

  EXPECT_EQ(notice(), "recording saved \xC2\xB7 Videos / Tovra");
  EXPECT_FALSE(capture_->recording.load());
  EXPECT_FALSE(capture_->recording_started.get());
  EXPECT_EQ(capture_->clip_time.load(), 19 * 333'330);
}

// The press's "starting recording…" goes as soon as the clip runs; a notice set after it stays.
class StartingNoticeTest : public RecordingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StartingNoticeTest, GoesWhenTheClipRuns) {
  const bool newer = GetParam();
  set_notice(*capture_, kStartingRecordingNotice);
  if (newer) set_notice(*capture_, "photo saved");
  auto recorder = start_recording(net::Codec::H264, 320, 240, 30, capture_);
  ASSERT_TRUE(recorder) << recorder.error().chain();
  ASSERT_EQ(recorder->offer(frame_of(0)), Recorder::Offer::Taken);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!capture_->recording_started.get() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(capture_->recording_started.get());
  EXPECT_EQ(notice(), newer ? "photo saved" : "");
}

INSTANTIATE_TEST_SUITE_P(Notices, StartingNoticeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NewerNoticeStays" : "StartingNoticeGoes"; });

TEST_F(RecordingTest, APauseLeavesNoHoleAndWaitsForAKeyFrame) {
  std::vector<RecordedFrame> frames;
  for (size_t i = 0; i < 8; ++i) frames.push_back(frame_of(i));
  for (size_t i = 8; i < 15; ++i) frames.push_back(frame_of(i, true));
  // 15 to 19 are delta frames after the resume; 20 is the next key frame.
  for (size_t i = 15; i < 25; ++i) frames.push_back(frame_of(i));
  ASSERT_TRUE(pictures()[20].keyframe);
  ASSERT_FALSE(pictures()[15].keyframe);
  record(std::move(frames));

  auto times = video_times(probe_single_clip());
  std::vector<int64_t> expected;
  for (int64_t i = 0; i < 8; ++i) expected.push_back(i * 333'330);
  const int64_t resumed = 7 * 333'330 + kFrame30;
  for (int64_t i = 20; i < 25; ++i) expected.push_back(resumed + (i - 20) * 333'330);
  EXPECT_EQ(times, expected);
  EXPECT_EQ(capture_->clip_time.load(), expected.back());
}

TEST_F(RecordingTest, AFrameIdGapLeavesAHoleUntilTheNextKeyFrame) {
  std::vector<RecordedFrame> frames;
  for (size_t i = 0; i < 5; ++i) frames.push_back(frame_of(i));
  // Frames 5 and 6 were lost on the way.
  for (size_t i = 7; i < 13; ++i) frames.push_back(frame_of(i));
  record(std::move(frames));

  auto times = video_times(probe_single_clip());
  EXPECT_EQ(times, (std::vector<int64_t>{0, 333'330, 666'660, 999'990, 1'333'320, 10 * 333'330, 11 * 333'330,
                                         12 * 333'330}));
}

TEST_F(RecordingTest, FramesThatDoNotMoveForwardAreDroppedWithoutWaitingForAKey) {
  std::vector<RecordedFrame> frames;
  frames.push_back(frame_of(0));
  frames.push_back(frame_of(1));
  frames.push_back(frame_of(2, false, std::nullopt, kPhoneStartUs + kPhoneFrameUs));  // same time as 1
  frames.push_back(frame_of(3));
  record(std::move(frames));
  EXPECT_EQ(video_times(probe_single_clip()), (std::vector<int64_t>{0, 333'330, 999'990}));
}

// The picture size the file declares for its video: the H.264 sample description's and the
// track header's, read from the file's bytes as a player reads them.
struct DeclaredSize {
  int sample_width = 0, sample_height = 0, track_width = 0, track_height = 0;
  size_t descriptions = 0;
};
DeclaredSize declared_size(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u8 = [&](size_t at) { return at < bytes.size() ? static_cast<uint8_t>(bytes[at]) : 0u; };
  auto u16 = [&](size_t at) { return static_cast<int>(u8(at) << 8 | u8(at + 1)); };
  DeclaredSize out;
  for (size_t at = bytes.find("stsd"); at != std::string::npos; at = bytes.find("stsd", at + 4)) {
    // Version and flags, the entry count, then each entry: size, type, 24 bytes, width, height.
    const size_t entries = static_cast<size_t>(u16(at + 8)) << 16 | static_cast<size_t>(u16(at + 10));
    if (bytes.compare(at + 16, 4, "avc1") != 0) continue;
    out.descriptions = entries;
    out.sample_width = u16(at + 16 + 28);
    out.sample_height = u16(at + 16 + 30);
  }
  for (size_t at = bytes.find("tkhd"); at != std::string::npos; at = bytes.find("tkhd", at + 4)) {
    // Width and height (16.16) close the header, 12 bytes later in version 1.
    const size_t width_at = at + 4 + 76 + (u8(at + 4) == 1 ? 12 : 0);
    if (u16(width_at) == 0) continue;  // the audio track's
    out.track_width = u16(width_at);
    out.track_height = u16(width_at + 4);
  }
  return out;
}

// Every frame of the file's video decoded by ffprobe, as "frames,width,height", or its errors.
std::string decoded_frames(const std::filesystem::path& path) {
  auto probed = base::testing::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=nb_read_frames,width,height", "-of",
                                    "compact=p=0:nk=1:s=,", path.string()},
                                   30s);
  return probed.output;
}

// A stream announced at one size that has another, and changes size during the recording:
// each file declares the size of its frames, and every frame decodes.
TEST_F(RecordingTest, EachClipDeclaresTheSizeItsFramesHave) {
  auto small = mf_testing::encode_stream({.width = 160, .height = 120, .fps = 30, .keyframe_interval = 10}, 20,
                                         mf_testing::paint_moving_pattern);
  ASSERT_TRUE(small);
  // The phone announced 640x480 but sends 320x240, then switches to 160x120.
  auto recorder = start_recording(net::Codec::H264, 640, 480, 30, capture_);
  ASSERT_TRUE(recorder) << recorder.error().chain();
  std::vector<RecordedFrame> frames;
  for (size_t i = 0; i < 30; ++i) frames.push_back(frame_of(i));
  for (size_t i = 0; i < small->size(); ++i) {
    RecordedFrame frame = frame_of(30 + i);
    frame.data = (*small)[i].data;
    frame.header.keyframe = (*small)[i].keyframe;
    frames.push_back(std::move(frame));
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  uint64_t sent = 0;
  for (auto& frame : frames) {
    ASSERT_EQ(recorder->offer(std::move(frame)), Recorder::Offer::Taken) << sent;
    ++sent;
    // Frames come as fast as the recording thread takes them.
    while (recorder->progress->taken.load() < sent && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
  }
  EXPECT_EQ(notice(), "picture size changed \xC2\xB7 recording goes on in a new clip");
  recorder = base::fail("dropped");
  EXPECT_EQ(notice(), "recording saved \xC2\xB7 Videos / Tovra");

  auto all = files();
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2u);
  const DeclaredSize first = declared_size(all[0]);
  EXPECT_EQ(first.descriptions, 1u);
  EXPECT_EQ(std::pair(first.sample_width, first.sample_height), std::pair(320, 240));
  EXPECT_EQ(std::pair(first.track_width, first.track_height), std::pair(320, 240));
  EXPECT_EQ(decoded_frames(all[0]), "320,240,30\n");
  const DeclaredSize second = declared_size(all[1]);
  EXPECT_EQ(std::pair(second.sample_width, second.sample_height), std::pair(160, 120));
  EXPECT_EQ(std::pair(second.track_width, second.track_height), std::pair(160, 120));
  EXPECT_EQ(decoded_frames(all[1]), "160,120,20\n");
  // The second clip starts at time 0 and counts its own length.
  auto second_times = video_times(*mf_testing::probe_mp4(all[1]));
  ASSERT_FALSE(second_times.empty());
  EXPECT_EQ(second_times.front(), 0);
  EXPECT_EQ(capture_->clip_time.load(), 19 * 333'330);
}

TEST_F(RecordingTest, HevcIsRefusedWithoutAFile) {
  auto recorder = start_recording(net::Codec::Hevc, 1920, 1080, 30, capture_);
  ASSERT_FALSE(recorder);
  EXPECT_EQ(recorder.error().text(), "recording currently needs H.264");
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(notice(), "");
}

struct FailureCase {
  const char* name;
  std::function<std::vector<RecordedFrame>()> frames;
  const char* notice;
  const char* diagnostic;
  // What the file's name ends in: a clip with a picture keeps its own, one without is set
  // aside as incomplete.
  const char* extension;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RecordingFailureTest : public RecordingTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RecordingFailureTest, KeepsWhatWasRecorded) {
  base::DiagnosticCapture diagnostics;
  record(GetParam().frames());
  auto all = files();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].filename().string().substr(all[0].filename().string().find('.')), GetParam().extension);
  if (all[0].extension() == ".mp4") {
    // The frame written before the failure plays.
    auto file = mf_testing::probe_mp4(all[0]);
    ASSERT_TRUE(file) << file.error().chain();
    EXPECT_TRUE(file->read_to_end);
    ASSERT_FALSE(file->tracks.empty());
    EXPECT_EQ(file->tracks[0].packets.size(), 1u);
  }
  EXPECT_EQ(notice(), GetParam().notice);
  EXPECT_TRUE(diagnostics.contains(GetParam().diagnostic)) << ::testing::PrintToString(diagnostics.lines());
  EXPECT_FALSE(capture_->recording.load());
  EXPECT_TRUE(open_clips().empty()) << "the clip was dealt with";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingFailureTest,
    ::testing::Values(
        FailureCase{"EveryFramePaused",
                    [] {
                      std::vector<RecordedFrame> frames;
                      for (size_t i = 0; i < 5; ++i) frames.push_back(frame_of(i, true));
                      return frames;
                    },
                    "recording stopped: no keyframe received", "recording failed: no keyframe received",
                    ".mp4.incomplete"},
        FailureCase{"TimeBeforeTheFirstFrame",
                    [] {
                      return std::vector<RecordedFrame>{frame_of(0), frame_of(1, false, std::nullopt, 1'000)};
                    },
                    "recording stopped \xC2\xB7 clip saved to Videos / Tovra (invalid capture time)",
                    "recording failed: invalid capture time", ".mp4"},
        FailureCase{"TimeOutOfRange",
                    [] {
                      return std::vector<RecordedFrame>{frame_of(0, false, std::nullopt, 0),
                                                        frame_of(1, false, std::nullopt, UINT64_MAX / 10 + 1)};
                    },
                    "recording stopped \xC2\xB7 clip saved to Videos / Tovra (invalid capture time)",
                    "recording failed: invalid capture time", ".mp4"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file the sink writer could not open or write: the notice carries the failure's text.
struct WriteFailureCase {
  const char* name;
  mf::stand_in::SinkWriterCall call;
  mf::HRESULT result;
  // After "recording stopped: " and "recording failed: ".
  const char* text;
  // Whether a file was begun, which is then kept as incomplete: it holds no picture.
  bool file_begun;
};
void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

class RecordingWriteFailureTest : public RecordingTest, public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(RecordingWriteFailureTest, SaysWhyInTheNotice) {
  mf::stand_in::ScopedSinkWriterFaults faults;
  faults.force(GetParam().call, GetParam().result);
  base::DiagnosticCapture diagnostics;
  record({frame_of(0), frame_of(1)});
  auto all = files();
  if (GetParam().file_begun) {
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].string().ends_with(".mp4.incomplete"));
  } else {
    EXPECT_TRUE(all.empty());
  }
  EXPECT_EQ(notice(), std::string("recording stopped: ") + GetParam().text);
  EXPECT_TRUE(diagnostics.contains(std::string("recording failed: ") + GetParam().text))
      << ::testing::PrintToString(diagnostics.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingWriteFailureTest,
    ::testing::Values(WriteFailureCase{"AccessDenied", mf::stand_in::SinkWriterCall::WriteSample, mf::E_ACCESSDENIED,
                                       "access denied", true},
                      WriteFailureCase{"DiskFull", mf::stand_in::SinkWriterCall::WriteSample, static_cast<mf::HRESULT>(0x80070070),
                                       "There is not enough space on the disk.", true},
                      WriteFailureCase{"PathNotFound", mf::stand_in::SinkWriterCall::MFCreateSinkWriterFromURL,
                                       static_cast<mf::HRESULT>(0x80070003), "The system cannot find the path specified.",
                                       false}),
    [](const auto& info) { return std::string(info.param.name); });

// Audio: both sources capture from the first frame's clock on, one packet per 100 ms.
EndpointScript audio_script(int packets, int16_t value, bool invalidate_after_last = false) {
  EndpointScript script;
  for (int k = 0; k < packets; ++k) {
    script.packets.push_back({.frames = 4800,
                              .qpc_position = static_cast<uint64_t>(kClockStart + k * 1'000'000),
                              .first_value = value});
  }
  script.invalidate_after_last = invalidate_after_last;
  return script;
}

// `count` packets of `frames` each, one every `ticks` from the first frame's clock on, none
// released yet.
EndpointScript held_packets(size_t count, uint32_t frames, int64_t ticks, int16_t value) {
  EndpointScript script;
  for (size_t k = 0; k < count; ++k) {
    script.packets.push_back({.frames = frames,
                              .qpc_position = static_cast<uint64_t>(kClockStart + static_cast<int64_t>(k) * ticks),
                              .first_value = value});
  }
  script.released = 0;
  return script;
}

TEST_F(RecordingTest, ChosenAudioSourcesAreMixedIntoOneAacTrack) {
  ScriptedEndpoint mic(audio_script(20, 1000));
  ScriptedEndpoint output(audio_script(20, -3000));
  ScopedEndpoint scoped_mic(wasapi::eCapture, mic);
  ScopedEndpoint scoped_output(wasapi::eRender, output);
  capture_->audio_sources.set({.microphone = true, .playback = true});
  std::vector<RecordedFrame> frames;
  for (size_t i = 0; i < 45; ++i) frames.push_back(frame_of(i));
  record(std::move(frames));

  EXPECT_EQ(notice(), "recording saved \xC2\xB7 Videos / Tovra");
  Mp4File file = probe_single_clip();
  ASSERT_EQ(file.tracks.size(), 2u);
  EXPECT_EQ(file.tracks[0].codec, "h264");
  EXPECT_EQ(file.tracks[1].codec, "aac");
  EXPECT_EQ(file.tracks[1].sample_rate, 48'000);
  EXPECT_EQ(file.tracks[1].channels, 2);
  auto samples = mf_testing::decode_mp4_audio(folder() / files()[0].filename());
  ASSERT_TRUE(samples);
  // 45 frames of 30 fps: 1.5 s of audio, mixed from both sources.
  EXPECT_NEAR(static_cast<double>(samples->size()) / 2, 72'000.0, 2'048.0);
  EXPECT_GT(mf_testing::rms(*samples), 0.01);
  EXPECT_FALSE(mic.running());
  EXPECT_FALSE(output.running());
}

// Heap bytes the process has in use.
size_t heap_in_use() {
#ifdef TOVRA_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST_F(RecordingTest, WhilePausedAudioIsNotHeldBeyondItsLast200Ms) {
  // 30 s of microphone audio in 10 ms packets (1 920 bytes each), each released once the
  // frames' clock has passed its end.
  constexpr size_t kPackets = 3'000;
  constexpr int64_t kPacketTicks = 100'000;
  ScriptedEndpoint mic(held_packets(kPackets, 480, kPacketTicks, 100));
  ScopedEndpoint scoped(wasapi::eCapture, mic);
  capture_->audio_sources.set({.microphone = true, .playback = false});
  auto recorder = start_recording(net::Codec::H264, 320, 240, 30, capture_);
  ASSERT_TRUE(recorder) << recorder.error().chain();

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Hands over frame `i` once the capture has taken the audio its clock has passed, and
  // waits until the recording thread has taken the frame: the audio queue never fills.
  uint64_t sent = 0;
  auto hand_over = [&](size_t i, bool paused) {
    RecordedFrame frame = frame_of(i, paused);
    const auto due = std::min(kPackets, static_cast<size_t>((frame.clock - kClockStart) / kPacketTicks));
    mic.release(due);
    while (mic.taken() < due && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50us);
    if (recorder->offer(std::move(frame)) != Recorder::Offer::Taken) return false;
    ++sent;
    while (recorder->progress->taken.load() < sent && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50us);
    }
    return std::chrono::steady_clock::now() < deadline;
  };
  for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(hand_over(i, false)) << i << " " << notice();
  const size_t before = heap_in_use();
  // 30 s paused; the frames past the last packet let the recording thread take the rest.
  for (size_t i = 10; i < 950; ++i) ASSERT_TRUE(hand_over(i, true)) << i << " " << notice();
  ASSERT_EQ(mic.taken(), kPackets);
  const size_t after = heap_in_use();
  // Held without bound, the paused audio alone is 5.7 MB.
  EXPECT_LT(after, before + 1'000'000) << "grew by " << static_cast<int64_t>(after) - static_cast<int64_t>(before);

  recorder = base::fail("dropped");
  EXPECT_EQ(notice(), "recording saved \xC2\xB7 Videos / Tovra");
  EXPECT_EQ(probe_single_clip().tracks.size(), 2u);
}

// A chosen audio source that cannot start, or does not start in time, is left out: the video
// is recorded all the same, and the notice says what is missing, at once and when the clip is
// saved.
struct MissingAudioCase {
  const char* name;
  AudioSources sources;
  EndpointScript mic;
  EndpointScript output;
  // The clip's tracks: the video, and the audio when one source runs.
  size_t tracks;
  // The reason in both notices.
  const char* reason;
  // The failure under the reason in the diagnostic line.
  const char* cause;
};
void PrintTo(const MissingAudioCase& c, std::ostream* os) { *os << c.name; }

class RecordingMissingAudioTest : public RecordingTest, public ::testing::WithParamInterface<MissingAudioCase> {};

TEST_P(RecordingMissingAudioTest, RecordsTheVideoAndSaysSo) {
  const MissingAudioCase& c = GetParam();
  base::ManualClock clock;
  capture_ = std::make_shared<CaptureState>(clock);
  capture_->recording.store(true);
  ScriptedEndpoint mic(c.mic);
  ScriptedEndpoint output(c.output);
  ScopedEndpoint scoped_mic(wasapi::eCapture, mic);
  ScopedEndpoint scoped_output(wasapi::eRender, output);
  capture_->audio_sources.set(c.sources);
  base::DiagnosticCapture diagnostics;
  {
    auto recorder = start_recording(net::Codec::H264, 320, 240, 30, capture_);
    ASSERT_TRUE(recorder) << recorder.error().chain();
    if (c.mic.hold_at != ScriptedStep::None) {
      // The sound service holds the microphone's start past the recording's wait for it.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!mic.holding() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(mic.holding());
      // Time passes until the recording goes on without it.
      while (!capture_->recording_started.get() && std::chrono::steady_clock::now() < deadline) {
        clock.advance(1s);
        std::this_thread::sleep_for(5ms);
      }
    }
    for (size_t i = 0; i < 10; ++i) ASSERT_EQ(recorder->offer(frame_of(i)), Recorder::Offer::Taken) << i;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!capture_->recording_started.get() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(notice(), std::string("audio missing \xC2\xB7 ") + c.reason);
    // The late source is joined once its service answers.
    mic.let_through();
  }
  EXPECT_EQ(notice(), std::string("audio missing \xC2\xB7 clip saved to Videos / Tovra (") + c.reason + ")");
  EXPECT_TRUE(diagnostics.contains(std::string("audio missing: ") + c.reason + ": " + c.cause)) << ::testing::PrintToString(diagnostics.lines());
  Mp4File file = probe_single_clip();
  EXPECT_EQ(file.tracks.size(), c.tracks);
  EXPECT_EQ(video_times(file).size(), 10u);
  EXPECT_FALSE(mic.running());
  EXPECT_FALSE(output.running());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingMissingAudioTest,
    ::testing::Values(
        MissingAudioCase{"NoMicrophone",
                         {.microphone = true, .playback = false},
                         EndpointScript{.fail_at = ScriptedStep::Endpoint, .result = wasapi::E_NOTFOUND},
                         {},
                         1,
                         host_words::kCheckMicrophone.data(),
                         "Element not found."},
        MissingAudioCase{"NoSoundService",
                         {.microphone = true, .playback = false},
                         EndpointScript{.fail_at = ScriptedStep::Endpoint,
                                        .result = wasapi::AUDCLNT_E_SERVICE_NOT_RUNNING},
                         {},
                         1,
                         host_words::kCheckMicrophone.data(),
                         "The audio service is not running."},
        MissingAudioCase{"PlaybackRefusedMicrophoneKept",
                         {.microphone = true, .playback = true},
                         audio_script(1, 1),
                         EndpointScript{.fail_at = ScriptedStep::Initialize, .result = mf::E_ACCESSDENIED},
                         2,
                         host_words::kCheckPlayback.data(),
                         "access denied"},
        MissingAudioCase{"MicrophoneTooSlowPlaybackKept",
                         {.microphone = true, .playback = true},
                         EndpointScript{.hold_at = ScriptedStep::Initialize},
                         audio_script(1, 1),
                         2,
                         host_words::kCheckMicrophone.data(),
                         "the audio service did not answer in time"}),
    [](const auto& info) { return std::string(info.param.name); });

// Waits up to 20 s for `done`.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The phone's video stops while the microphone goes on in 10 ms packets, more of them than a
// source's queue holds. The frames after the gap come in one of the ways a phone comes back:
// carrying on from its clock at once; one late frame with the next timestamp, then carrying
// on (a phone held up, as the test phone under SIGSTOP); or with frames lost on the way, so
// that the recording waits for a key frame. The recording takes the audio meanwhile, and the
// clip has all of it under the gap, none of it silence.
struct GapCase {
  const char* name;
  // Frames of the phone's clock (30 fps) without a picture.
  size_t gap_frames;
  bool late_first_frame;
  // Frame ids skipped after the gap: the frames until the next key frame are not written.
  uint32_t lost_ids;
};
void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

// The performance counter follows the frames' clock, as the worker's would.
class RecordingOnTheFramesClockTest : public RecordingTest {
 protected:
  void TearDown() override { wasapi::stand_in::clear_manual_counter(); }
};

class RecordingGapTest : public RecordingOnTheFramesClockTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(RecordingGapTest, TheAudioOfTheGapIsInTheClip) {
  const GapCase& c = GetParam();
  constexpr int64_t kPacketTicks = 100'000;
  const size_t packets = (30 + c.gap_frames + 15) * 10 / 3;
  wasapi::stand_in::set_manual_counter(kClockStart);
  ScriptedEndpoint mic(held_packets(packets, 480, kPacketTicks, 2000));
  ScopedEndpoint scoped(wasapi::eCapture, mic);
  capture_->audio_sources.set({.microphone = true, .playback = false});
  auto recorder = start_recording(net::Codec::H264, 320, 240, 30, capture_);
  ASSERT_TRUE(recorder) << recorder.error().chain();

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Releases the packets captured up to `clock` one by one, as the engine would, taking 2 ms
  // each: 1.5 s of them in 0.3 s. A source's queue then fills in 0.38 s, several times the
  // recording thread's 100 ms between takes, also on a loaded machine.
  auto capture_until = [&](int64_t clock) {
    const auto due = std::min(packets, static_cast<size_t>((clock - kClockStart) / kPacketTicks));
    for (size_t k = mic.taken(); k < due && std::chrono::steady_clock::now() < deadline; ++k) {
      wasapi::stand_in::set_manual_counter(kClockStart + static_cast<int64_t>(k + 1) * kPacketTicks);
      mic.release(k + 1);
      while (mic.taken() < k + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20us);
      std::this_thread::sleep_for(2ms);
    }
    wasapi::stand_in::set_manual_counter(clock);
  };
  // Frames 0 to 9 (a key frame every 10), the gap, then 10 more of the phone's clock.
  const size_t after = 10 + c.gap_frames;
  std::vector<RecordedFrame> frames;
  for (size_t i = 0; i < 10; ++i) frames.push_back(frame_of(i));
  if (c.late_first_frame) {
    RecordedFrame late = frame_of(10, false, 1010);
    late.clock = frame_of(after).clock;
    frames.push_back(std::move(late));
  }
  for (size_t i = after + (c.late_first_frame ? 1 : 0); i < after + 20; ++i) {
    const uint32_t id = static_cast<uint32_t>(1000 + i - c.gap_frames) + c.lost_ids;
    frames.push_back(frame_of(i, false, id));
  }
  for (RecordedFrame& frame : frames) {
    capture_until(frame.clock);
    ASSERT_EQ(recorder->offer(std::move(frame)), Recorder::Offer::Taken);
  }
  capture_until(kClockStart + static_cast<int64_t>(after + 25) * kFrame30);
  ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  recorder = base::fail("dropped");

  EXPECT_EQ(notice(), "recording saved \xC2\xB7 Videos / Tovra");
  auto samples = mf_testing::decode_mp4_audio(folder() / files()[0].filename());
  ASSERT_TRUE(samples);
  // The audio from the tenth frame to the end of the gap: the microphone's throughout.
  const size_t gap_end = (after + 1) * 1'600;
  ASSERT_GT(samples->size(), 2u * gap_end);
  double quietest = 1.0;
  size_t quietest_at = 0;
  for (size_t block = 16'000; block + 960 < gap_end; block += 960) {
    const std::vector<float> part(samples->begin() + 2 * block, samples->begin() + 2 * (block + 960));
    if (mf_testing::rms(part) < quietest) {
      quietest = mf_testing::rms(part);
      quietest_at = block;
    }
  }
  EXPECT_GT(quietest, 0.03) << "at " << quietest_at / 48'000.0 << " s";
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordingGapTest,
                         ::testing::Values(GapCase{"CarryingOnAtOnce", 45, false, 0},
                                           GapCase{"ALateFrameThenCarryingOn", 45, true, 0},
                                           GapCase{"FramesLostOnTheWay", 45, false, 4},
                                           GapCase{"EightSeconds", 240, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The worker ends a recording whose picture was lost 3 s before: the clip keeps the audio up
// to that moment, and its notice says why it ended.
TEST_F(RecordingOnTheFramesClockTest, ARecordingEndedAfterItsLastFrameKeepsTheAudioUpToItsEnd) {
  wasapi::stand_in::set_manual_counter(kClockStart);
  constexpr int64_t kPacketTicks = 100'000;
  ScriptedEndpoint mic(held_packets(400, 480, kPacketTicks, 2000));
  ScopedEndpoint scoped(wasapi::eCapture, mic);
  capture_->audio_sources.set({.microphone = true, .playback = false});
  auto recorder = start_recording(net::Codec::H264, 320, 240, 30, capture_);
  ASSERT_TRUE(recorder) << recorder.error().chain();
  const int64_t end = kClockStart + 10 * kFrame30 + 30'000'000;
  // The engine hands over its packets up to `clock`, one every 2 ms: a source's queue takes
  // longer to fill than the recording thread waits between takes.
  auto capture_until = [&](int64_t clock) {
    const auto due = static_cast<size_t>((clock - kClockStart) / kPacketTicks);
    for (size_t k = mic.taken(); k < due; ++k) {
      wasapi::stand_in::set_manual_counter(kClockStart + static_cast<int64_t>(k + 1) * kPacketTicks);
      mic.release(k + 1);
      ASSERT_TRUE(eventually([&] { return mic.taken() >= k + 1; }));
      std::this_thread::sleep_for(2ms);
    }
  };
  for (size_t i = 0; i < 10; ++i) {
    RecordedFrame frame = frame_of(i);
    ASSERT_NO_FATAL_FAILURE(capture_until(frame.clock));
    ASSERT_EQ(recorder->offer(std::move(frame)), Recorder::Offer::Taken);
  }
  ASSERT_NO_FATAL_FAILURE(capture_until(end + 1'000'000));
  recorder->finish_in_background(RecordingEnd{end, "no picture for 10 s"});
  capture_->finishing_recordings.join_all();

  EXPECT_EQ(notice(), "no picture for 10 s \xC2\xB7 clip saved to Videos / Tovra");
  auto samples = mf_testing::decode_mp4_audio(folder() / files()[0].filename());
  ASSERT_TRUE(samples);
  // 10 frames and 3 s after them, the microphone's all along (after the AAC encoder's first
  // 1 024 samples, which a fragmented file keeps).
  EXPECT_NEAR(static_cast<double>(samples->size()) / 2, 160'000.0, 2'048.0);
  double quietest = 1.0;
  for (size_t block = 1'920; block + 960 < 158'000 && 2 * (block + 960) <= samples->size(); block += 960) {
    const std::vector<float> part(samples->begin() + 2 * block, samples->begin() + 2 * (block + 960));
    quietest = std::min(quietest, mf_testing::rms(part));
  }
  EXPECT_GT(quietest, 0.03);
}

TEST_F(RecordingTest, AnEndedSourceFinishesTheClipAndClosesTheQueue) {
  // The output device goes away after 300 ms of audio.
  auto script = audio_script(3, 500, true);
  script.released = 0;
  ScriptedEndpoint output(std::move(script));
  ScopedEndpoint scoped(wasapi::eRender, output);
  capture_->audio_sources.set({.microphone = false, .playback = true});
  auto recorder = start_recording(net::Codec::H264, 320, 240, 30, capture_);
  ASSERT_TRUE(recorder);
  // Frames keep coming until the recording thread has ended by itself.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool closed = false;
  for (size_t i = 0; !closed && std::chrono::steady_clock::now() < deadline;) {
    auto sent = recorder->sender->try_send(frame_of(i));
    if (sent) ++i;
    // The audio comes along with the written video: one 100 ms packet per 100 ms of clip.
    const int64_t clip = capture_->clip_time.load();
    if (clip > 0) output.release(std::min<size_t>(3, static_cast<size_t>(clip / 1'000'000) + 1));
    closed = !sent && sent.error() == base::SendError::Closed;
    std::this_thread::sleep_for(5ms);
  }
  // A closed queue is not storage falling behind: the worker leaves the thread's notice.
  EXPECT_TRUE(closed);
  // The queue closes before the file is finished; dropping the recorder waits for the rest.
  recorder = base::fail("dropped");
  EXPECT_FALSE(capture_->recording.load());
  EXPECT_EQ(notice(),
            "audio stopped \xC2\xB7 clip saved to Videos / Tovra (The audio device is no longer available.)");
  Mp4File file = probe_single_clip();
  EXPECT_EQ(file.tracks.size(), 2u);
}

TEST_F(RecordingTest, ATimestampJumpWithAudioStopsTheRecording) {
  ScriptedEndpoint mic(audio_script(2, 1));
  ScopedEndpoint scoped(wasapi::eCapture, mic);
  capture_->audio_sources.set({.microphone = true, .playback = false});
  // 13 s pass on the phone between two frames: longer than a gap in the picture a recording
  // goes through.
  record({frame_of(0), frame_of(1), frame_of(2, false, 1002, kPhoneStartUs + 13'000'000)});
  EXPECT_EQ(notice(),
            "recording stopped \xC2\xB7 clip saved to Videos / Tovra (camera timestamp jumped during recording)");
  // What was written is kept, the frame past the jump with it.
  EXPECT_EQ(video_times(probe_single_clip()), (std::vector<int64_t>{0, 333'330, 130'000'000}));
}

TEST_F(RecordingTest, WithoutAudioATimestampJumpIsAHole) {
  record({frame_of(0), frame_of(1), frame_of(2, false, 1002, kPhoneStartUs + 6'000'000)});
  EXPECT_EQ(video_times(probe_single_clip()), (std::vector<int64_t>{0, 333'330, 60'000'000}));
}


// The worker lets go of recording A while A's thread is still finishing (its microphone's
// stop is held) and starts B, whose own start is held: A's backlog is not B's, and A's report
// leaves B's flags alone.
TEST_F(RecordingTest, ARecordingLetGoLeavesTheNextOneItsFlags) {
  auto mic_script = audio_script(1, 1);
  mic_script.hold_at = ScriptedStep::Stop;
  ScriptedEndpoint mic(std::move(mic_script));
  ScopedEndpoint scoped_mic(wasapi::eCapture, mic);
  EndpointScript output_script = audio_script(1, 1);
  output_script.hold_at = ScriptedStep::Initialize;
  ScriptedEndpoint output(std::move(output_script));
  ScopedEndpoint scoped_output(wasapi::eRender, output);

  // A failed check must not leave a recorder joining a held thread.
  std::optional<base::Result<Recorder>> a_slot, b_slot;
  struct LetThrough {
    ScriptedEndpoint& mic;
    ScriptedEndpoint& output;
    ~LetThrough() {
      mic.let_through();
      output.let_through();
    }
  } let_through_at_end{mic, output};

  capture_->audio_sources.set({.microphone = true, .playback = false});
  auto& a = a_slot.emplace(start_recording(net::Codec::H264, 320, 240, 30, capture_));
  ASSERT_TRUE(a) << a.error().chain();
  for (size_t i = 0; i < 5; ++i) ASSERT_EQ(a->offer(frame_of(i)), Recorder::Offer::Taken);
  ASSERT_TRUE(eventually([&] { return a->progress->taken.load() == 5; }));
  ASSERT_TRUE(capture_->recording_started.get());
  // The user stops A; the worker lets it go, and A's thread waits on its microphone.
  capture_->recording.store(false);
  auto a_done = a->progress->done;
  a->finish_in_background();
  ASSERT_TRUE(eventually([&] { return mic.holding(); }));
  EXPECT_FALSE(capture_->recording_started.get());

  // The user records again: B's start waits on the playback device.
  capture_->recording.store(true);
  capture_->audio_sources.set({.microphone = false, .playback = true});
  auto& b = b_slot.emplace(start_recording(net::Codec::H264, 320, 240, 30, capture_));
  ASSERT_TRUE(b) << b.error().chain();
  ASSERT_TRUE(eventually([&] { return output.holding(); }));
  for (size_t i = 0; i < 45; ++i) ASSERT_EQ(b->offer(frame_of(i)), Recorder::Offer::Taken) << i;

  // A finishes and reports; B still runs.
  mic.let_through();
  ASSERT_TRUE(eventually([&] { return a_done->load(); }));
  EXPECT_EQ(notice(), "recording saved \xC2\xB7 Videos / Tovra");
  EXPECT_TRUE(capture_->recording.load());
  output.let_through();
  ASSERT_TRUE(eventually([&] { return capture_->recording_started.get().has_value(); }));
  EXPECT_TRUE(capture_->recording.load());

  b = base::fail("dropped");
  EXPECT_FALSE(capture_->recording.load());
  EXPECT_FALSE(capture_->recording_started.get());
  EXPECT_EQ(capture_->clip_time.load(), 44 * 333'330);
  capture_->finishing_recordings.join_all();
  EXPECT_EQ(files().size(), 2u);
}

}  // namespace
}  // namespace capture
