/*
 * Tests the MP4 sink writer end to end. Each test opens a writer with MFCreateSinkWriterFromURL,
 * adds an H.264 stream and, in some tests, an AAC stream fed with PCM, writes timed samples,
 * finalizes, and then probes or decodes the file on disk. The fixture's SetUp encodes 30 pictures
 * of 320x240 video for every test. Helpers build media types, wrap bytes into timed samples, and
 * produce a continuous 440 Hz tone in 100 ms windows. Calls follow the order the writer requires:
 * AddStream, SetInputMediaType for every stream, BeginWriting, WriteSample, then Finalize. Files
 * are read only after Finalize.
 */
#include "platform/mf/sink_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/temp_folder.h"
#include "platform/mf/faults.h"
#include "platform/mf/mp4_probe.h"
#include "platform/mf/test_stream.h"

namespace mf {
namespace {

using mf_testing::probe_mp4;

// One frame at 30 fps in 100-ns units: 10'000'000 / 30 = 333'333.33, truncated. Frame i therefore
// starts at i * 333'333, and 30 frames end at 9'999'990 rather than exactly one second.
constexpr int64_t kFrame30 = 333'333;

// Builds the H.264 type that serves both as the stream's target and as its input type, since video
// is passed through unchanged.
ComPtr<IMFMediaType> video_type(UINT32 width, UINT32 height, UINT32 fps) {
  ComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(type.GetAddressOf()), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
  MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, width, height);
  MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, fps, 1);
  MFSetAttributeRatio(type.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
  type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  return type;
}

// Builds stereo 16-bit audio at 48 kHz. AAC gets only an average byte rate. PCM also gets a block
// alignment of 4 bytes (2 channels × 2 bytes) and 48'000 × 4 = 192'000 bytes per second.
ComPtr<IMFMediaType> audio_type(const GUID& subtype) {
  ComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(type.GetAddressOf()), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
  type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48'000);
  type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
  if (subtype == MFAudioFormat_AAC) {
    type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 20'000);
  } else {
    type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 4);
    type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 192'000);
  }
  return type;
}

// Copies `size` bytes into a new memory buffer and sets the buffer's current length, which marks
// how many bytes the sample carries. The time, duration and clean-point flag are what the writer
// checks for ordering and key frames.
ComPtr<IMFSample> sample_of(const void* data, size_t size, int64_t time, int64_t duration, bool key) {
  ComPtr<IMFMediaBuffer> buffer;
  EXPECT_EQ(MFCreateMemoryBuffer(static_cast<DWORD>(size), buffer.GetAddressOf()), S_OK);
  BYTE* bytes = nullptr;
  buffer->Lock(&bytes, nullptr, nullptr);
  std::memcpy(bytes, data, size);
  buffer->Unlock();
  buffer->SetCurrentLength(static_cast<DWORD>(size));
  ComPtr<IMFSample> sample;
  EXPECT_EQ(MFCreateSample(sample.GetAddressOf()), S_OK);
  sample->AddBuffer(buffer.Get());
  sample->SetSampleTime(time);
  sample->SetSampleDuration(duration);
  sample->SetUINT32(MFSampleExtension_CleanPoint, key ? 1 : 0);
  return sample;
}

std::u16string url_of(const std::filesystem::path& path) { return path.u16string(); }

// Where a track of the file ends: its last packet's time plus duration (100 ns); 0 when empty.
int64_t track_end(const mf_testing::Mp4Track& track) {
  // A track whose packets end at 9'000'000 with a duration of 333'333 ends at 9'333'333.
  return track.packets.empty() ? 0 : track.packets.back().time + track.packets.back().duration;
}

// 100 ms of a 440 Hz tone at half scale, the `window`th of a continuous one.
std::vector<int16_t> tone_window(int64_t window) {
  // 4800 frames are 100 ms at 48 kHz. Each frame holds two interleaved channels, so the vector
  // holds 9600 values (19'200 bytes).
  std::vector<int16_t> tone(4800 * 2);
  for (size_t f = 0; f < 4800; ++f) {
    // The phase uses the frame's absolute index, window * 4800 + f, so window 1 continues where
    // window 0 stopped and the tone has no jump at window borders.
    const double x = 2.0 * M_PI * 440.0 * static_cast<double>(window * 4800 + static_cast<int64_t>(f)) / 48'000.0;
    // 16'384 is half of the 16-bit full scale, and both channels get the same value.
    tone[2 * f] = tone[2 * f + 1] = static_cast<int16_t>(16'384.0 * std::sin(x));
  }
  return tone;
}

class SinkWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 30 pictures with a key frame interval of 15. An ASSERT in SetUp ends the test before its
    // body runs when encoding fails.
    auto stream = mf_testing::encode_stream({.width = 320, .height = 240, .fps = 30, .keyframe_interval = 15}, 30,
                                            mf_testing::paint_moving_pattern);
    ASSERT_TRUE(stream) << stream.error().chain();
    pictures_ = std::move(*stream);
  }

  // A writer of MP4 (`container` MPEG4, the default for the extension) or fragmented MP4.
  ComPtr<IMFSinkWriter> create(const std::filesystem::path& path, const GUID& container = GUID{}) {
    ComPtr<IMFAttributes> attributes;
    // GUID{} means no container was chosen. The attributes stay null, and the writer picks its
    // container from the ".mp4" extension.
    if (container != GUID{}) {
      EXPECT_EQ(MFCreateAttributes(attributes.GetAddressOf(), 1), S_OK);
      attributes->SetGUID(MF_TRANSCODE_CONTAINERTYPE, container);
    }
    ComPtr<IMFSinkWriter> writer;
    const auto url = url_of(path);
    EXPECT_EQ(MFCreateSinkWriterFromURL(url.c_str(), nullptr, attributes.Get(), writer.GetAddressOf()), S_OK);
    return writer;
  }

  // A fragmented writer of `path` with the recorder's two streams (video 0, audio 1), writing
  // begun.
  ComPtr<IMFSinkWriter> create_with_audio(const std::filesystem::path& path) {
    // Video is index 0 and audio index 1 only because they are added in this order. write_frame
    // relies on these indices.
    auto writer = create(path, MFTranscodeContainerType_FMPEG4);
    DWORD video = 0, audio = 0;
    auto vtype = video_type(320, 240, 30);
    EXPECT_EQ(writer->AddStream(vtype.Get(), &video), S_OK);
    EXPECT_EQ(writer->SetInputMediaType(video, vtype.Get(), nullptr), S_OK);
    EXPECT_EQ(writer->AddStream(audio_type(MFAudioFormat_AAC).Get(), &audio), S_OK);
    EXPECT_EQ(writer->SetInputMediaType(audio, audio_type(MFAudioFormat_PCM).Get(), nullptr), S_OK);
    EXPECT_EQ(writer->BeginWriting(), S_OK);
    return writer;
  }

  // Frame `i` of a 30 fps recording, the pictures repeated, and after every third frame the
  // 100 ms of tone under those three; the first failure.
  HRESULT write_frame(IMFSinkWriter* writer, size_t i) {
    // The pictures repeat modulo their count, but the time keeps growing with i. Frame 30 reuses
    // picture 0 at 10'000'000 - 10 (i × 333'333), so times still increase.
    const auto& p = pictures_[i % pictures_.size()];
    const int64_t t = static_cast<int64_t>(i) * kFrame30;
    HRESULT hr = writer->WriteSample(0, sample_of(p.data.data(), p.data.size(), t, kFrame30, p.keyframe).Get());
    // A failed video write is returned without writing audio. Otherwise audio follows only after
    // frames 2, 5, 8 and so on, so each window covers the three frames before it.
    if (failed(hr) || i % 3 != 2) return hr;
    const int64_t window = static_cast<int64_t>(i / 3);
    const auto tone = tone_window(window);
    // Window w starts at w × 1'000'000 (w × 100 ms) and lasts 1'000'000. Its byte count is 9600
    // values × 2 bytes.
    return writer->WriteSample(1, sample_of(tone.data(), tone.size() * 2, window * 1'000'000, 1'000'000, true).Get());
  }

  void passes_h264_through(const GUID& container);

  base::testing::TempFolder folder_{"tovra-sink-writer"};
  std::vector<mf_testing::EncodedPicture> pictures_;
};

// Either container: the samples as they were given.
TEST_F(SinkWriterTest, PassesH264ThroughWithTheGivenTimes) {
  // Runs the same checks for both containers. SCOPED_TRACE labels any failure with the container
  // in use. Both runs use the same path, which creation truncates.
  for (const GUID& container : {MFTranscodeContainerType_MPEG4, MFTranscodeContainerType_FMPEG4}) {
    SCOPED_TRACE(container == MFTranscodeContainerType_MPEG4 ? "MP4" : "fragmented MP4");
    passes_h264_through(container);
  }
}

void SinkWriterTest::passes_h264_through(const GUID& container) {
  const auto path = folder_.path() / "clip.mp4";
  auto writer = create(path, container);
  ASSERT_TRUE(std::filesystem::exists(path));
  // 99 is never a valid index here. The later calls succeed only if AddStream stored the real one.
  DWORD video = 99;
  auto type = video_type(320, 240, 30);
  ASSERT_EQ(writer->AddStream(type.Get(), &video), S_OK);
  ASSERT_EQ(writer->SetInputMediaType(video, type.Get(), nullptr), S_OK);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  for (size_t i = 0; i < pictures_.size(); ++i) {
    const auto& p = pictures_[i];
    auto sample = sample_of(p.data.data(), p.data.size(), static_cast<int64_t>(i) * kFrame30, kFrame30, p.keyframe);
    ASSERT_EQ(writer->WriteSample(video, sample.Get()), S_OK) << i;
  }
  ASSERT_EQ(writer->Finalize(), S_OK);
  // A second Finalize is refused, as is every call after the first one.
  EXPECT_EQ(writer->Finalize(), MF_E_INVALIDREQUEST);
  // Releases the writer before the file is probed.
  writer = nullptr;

  auto file = probe_mp4(path);
  ASSERT_TRUE(file) << file.error().chain();
  ASSERT_EQ(file->tracks.size(), 1u);
  const auto& track = file->tracks[0];
  EXPECT_EQ(track.codec, "h264");
  EXPECT_EQ(track.width, 320);
  EXPECT_EQ(track.height, 240);
  ASSERT_EQ(track.packets.size(), pictures_.size());
  for (size_t i = 0; i < pictures_.size(); ++i) {
    EXPECT_EQ(track.packets[i].time, static_cast<int64_t>(i) * kFrame30) << i;
    EXPECT_EQ(track.packets[i].duration, kFrame30) << i;
    EXPECT_EQ(track.packets[i].key, pictures_[i].keyframe) << i;
  }
  // 30 frames end at 9'999'990. The 20'000 (2 ms) margin absorbs the container's own time
  // rounding.
  EXPECT_NEAR(static_cast<double>(file->duration), 30.0 * kFrame30, 20'000.0);
}

TEST_F(SinkWriterTest, EncodesPcmIntoOneAacTrack) {
  const auto path = folder_.path() / "clip.mp4";
  auto writer = create(path);
  DWORD video = 0, audio = 0;
  auto vtype = video_type(320, 240, 30);
  ASSERT_EQ(writer->AddStream(vtype.Get(), &video), S_OK);
  ASSERT_EQ(writer->SetInputMediaType(video, vtype.Get(), nullptr), S_OK);
  ASSERT_EQ(writer->AddStream(audio_type(MFAudioFormat_AAC).Get(), &audio), S_OK);
  // For an AAC target the writer accepts only PCM input, so an AAC input type is refused.
  EXPECT_EQ(writer->SetInputMediaType(audio, audio_type(MFAudioFormat_AAC).Get(), nullptr), MF_E_INVALIDMEDIATYPE);
  ASSERT_EQ(writer->SetInputMediaType(audio, audio_type(MFAudioFormat_PCM).Get(), nullptr), S_OK);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  // Streams can no longer be added once writing has begun.
  EXPECT_EQ(writer->AddStream(vtype.Get(), &video), MF_E_INVALIDREQUEST);

  // One second of video and a 440 Hz tone at half scale, in 100 ms windows.
  std::vector<int16_t> tone(4800 * 2);
  for (size_t i = 0; i < pictures_.size(); ++i) {
    const auto& p = pictures_[i];
    const int64_t t = static_cast<int64_t>(i) * kFrame30;
    ASSERT_EQ(writer->WriteSample(video, sample_of(p.data.data(), p.data.size(), t, kFrame30, p.keyframe).Get()), S_OK);
    // 30 pictures produce windows 0 through 9: 10 × 100 ms, or one second of tone.
    if (i % 3 == 2) {
      const int64_t window = static_cast<int64_t>(i / 3);
      for (size_t f = 0; f < 4800; ++f) {
        const double x = 2.0 * M_PI * 440.0 * static_cast<double>(window * 4800 + static_cast<int64_t>(f)) / 48'000.0;
        tone[2 * f] = tone[2 * f + 1] = static_cast<int16_t>(16'384.0 * std::sin(x));
      }
      auto sample = sample_of(tone.data(), tone.size() * 2, window * 1'000'000, 1'000'000, true);
      ASSERT_EQ(writer->WriteSample(audio, sample.Get()), S_OK);
    }
  }
  ASSERT_EQ(writer->Finalize(), S_OK);
  writer = nullptr;

  auto file = probe_mp4(path);
  ASSERT_TRUE(file) << file.error().chain();
  ASSERT_EQ(file->tracks.size(), 2u);
  EXPECT_EQ(file->tracks[1].codec, "aac");
  EXPECT_EQ(file->tracks[1].sample_rate, 48'000);
  EXPECT_EQ(file->tracks[1].channels, 2);
  auto samples = mf_testing::decode_mp4_audio(path);
  ASSERT_TRUE(samples) << samples.error().chain();
  // A sine of amplitude 0.5 has an RMS of about 0.354; the encoder's priming adds a little
  // silence at the start.
  EXPECT_NEAR(static_cast<double>(samples->size()) / 2, 48'000.0, 2'048.0);
  // 0.354 is 0.5 / √2, the RMS of a sine at half scale.
  EXPECT_NEAR(mf_testing::rms(*samples), 0.354, 0.03);
}

// A program can stop at any moment (killed, crashed, the power gone): every state the file
// passes through on the disk while it is written must play without error to within a second
// of what had been written, with both tracks, and the finished file to its end.
TEST_F(SinkWriterTest, TheFileOnDiskPlaysToItsLastSecondWhileItIsWritten) {
  const auto path = folder_.path() / "clip.mp4";
  auto writer = create_with_audio(path);
  struct State {
    std::filesystem::path copy;
    int64_t written = 0;  // the end of the video written by then
  };
  std::vector<State> states;
  uintmax_t last_size = 0;
  constexpr size_t kFrames = 90;  // 3 s
  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(write_frame(writer.Get(), i), S_OK) << i;
    // A copy is kept each time the file grows, so every size the file passes through between
    // writes is checked.
    const uintmax_t size = std::filesystem::file_size(path);
    if (size == last_size) continue;
    last_size = size;
    states.push_back({folder_.path() / ("state-" + std::to_string(states.size()) + ".mp4"),
                      static_cast<int64_t>(i + 1) * kFrame30});
    std::filesystem::copy_file(path, states.back().copy);
  }
  ASSERT_EQ(writer->Finalize(), S_OK);
  writer = nullptr;
  // A fragment for each second or less, the first with the header.
  ASSERT_GE(states.size(), 3u);

  // The video end of the previous copy. The gap between consecutive copies bounds each fragment's
  // length.
  int64_t previous_end = 0;
  for (const State& state : states) {
    SCOPED_TRACE(state.copy.filename().string());
    auto file = probe_mp4(state.copy);
    ASSERT_TRUE(file) << file.error().chain();
    EXPECT_TRUE(file->read_to_end);
    ASSERT_EQ(file->tracks.size(), 2u);
    const int64_t video_end = track_end(file->tracks[0]);
    // A copy may lag the video written by up to one second (10'000'000), the longest a fragment
    // may be.
    EXPECT_GE(video_end, state.written - 10'000'000);
    EXPECT_LE(video_end - previous_end, 10'000'000) << "a fragment longer than a second";
    previous_end = video_end;
    // Audio is required only once a copy holds at least half a second of video. An earlier
    // fragment may close before the first audio sample reaches it.
    if (video_end >= 5'000'000) {
      EXPECT_FALSE(file->tracks[1].packets.empty()) << "no audio";
    }
  }
  auto finished = probe_mp4(path);
  ASSERT_TRUE(finished) << finished.error().chain();
  EXPECT_TRUE(finished->read_to_end);
  ASSERT_EQ(finished->tracks.size(), 2u);
  EXPECT_EQ(finished->tracks[0].packets.size(), kFrames);
  // 30 windows of 100 ms end at 3e7. The 0.1e7 margin allows for encoder framing.
  EXPECT_NEAR(static_cast<double>(track_end(finished->tracks[1])), 3e7, 0.1e7);
  auto samples = mf_testing::decode_mp4_audio(path);
  ASSERT_TRUE(samples) << samples.error().chain();
  EXPECT_NEAR(mf_testing::rms(*samples), 0.354, 0.03);
}

// A disk that fills up: the fragment that does not fit is taken back whole, the writer
// answers "disk full", and the file keeps every fragment written before it, readable to its
// end. The disk is a file size limit here, which the system enforces in the middle of a write.
TEST_F(SinkWriterTest, AFullDiskKeepsTheFragmentsWrittenBefore) {
  // The "fast" style forks the child straight into the statement, with no re-executed binary, so
  // the lambda can capture `limit` and `path`.
  GTEST_FLAG_SET(death_test_style, "fast");
  constexpr size_t kFrames = 150;  // 5 s
  // How much room 5 s take, written in full once.
  {
    auto writer = create_with_audio(folder_.path() / "room.mp4");
    for (size_t i = 0; i < kFrames; ++i) ASSERT_EQ(write_frame(writer.Get(), i), S_OK);
    ASSERT_EQ(writer->Finalize(), S_OK);
  }
  // A 5 s file of the same content bounds the room: three fifths of its size leave space for about
  // 3 s of fragments.
  const auto limit = static_cast<rlim_t>(std::filesystem::file_size(folder_.path() / "room.mp4") * 3 / 5);
  const auto path = folder_.path() / "clip.mp4";
  // In a child process: the limit is the whole process's.
  auto write_into_the_limit = [&] {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // child, so the writer sees the failure.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit room{};
    room.rlim_cur = room.rlim_max = limit;
    // setrlimit failing exits with 2, failing results exit with 1, and only 0 passes EXPECT_EXIT.
    if (setrlimit(RLIMIT_FSIZE, &room) != 0) std::_Exit(2);
    auto writer = create_with_audio(path);
    HRESULT hr = S_OK;
    // Writing stops at the first failed call, so hr holds that failure.
    for (size_t i = 0; i < kFrames && succeeded(hr); ++i) hr = write_frame(writer.Get(), i);
    const HRESULT finalized = writer->Finalize();
    // Both the failed write and Finalize must return this same code, since Finalize repeats the
    // earlier write failure. _Exit ends the child without running destructors.
    std::_Exit(hr == 0x80070070 && finalized == 0x80070070 ? 0 : 1);
  };
  EXPECT_EXIT(write_into_the_limit(), ::testing::ExitedWithCode(0), "");
  // A fragment that did not fit must leave nothing beyond the limit.
  EXPECT_LE(std::filesystem::file_size(path), limit);
  auto file = probe_mp4(path);
  ASSERT_TRUE(file) << file.error().chain();
  EXPECT_TRUE(file->read_to_end);
  ASSERT_EQ(file->tracks.size(), 2u);
  // About 3 s fitted; whole fragments of under a second each are kept.
  EXPECT_GE(track_end(file->tracks[0]), 20'000'000);
  EXPECT_FALSE(file->tracks[1].packets.empty());
}

TEST_F(SinkWriterTest, RefusesWhatItCannotWrite) {
  // Only MP4 files; nothing is created for another extension or container.
  ComPtr<IMFSinkWriter> writer;
  const auto avi = url_of(folder_.path() / "clip.avi");
  // The ".avi" extension with no container attribute is refused. The writer pointer stays null and
  // no file is created.
  EXPECT_EQ(MFCreateSinkWriterFromURL(avi.c_str(), nullptr, nullptr, writer.GetAddressOf()), MF_E_TOPO_CODEC_NOT_FOUND);
  EXPECT_FALSE(writer);
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "clip.avi"));
  ComPtr<IMFAttributes> asf;
  ASSERT_EQ(MFCreateAttributes(asf.GetAddressOf(), 1), S_OK);
  // A container GUID that is neither of the two MP4 values.
  asf->SetGUID(MF_TRANSCODE_CONTAINERTYPE, GUID{0x430F6F6E, 0xB6BF, 0x4FC1, {0xA0, 0xBD, 0x9E, 0xE4, 0x6E, 0xEE, 0x2A, 0xFB}});
  const auto mp4 = url_of(folder_.path() / "clip.mp4");
  EXPECT_EQ(MFCreateSinkWriterFromURL(mp4.c_str(), nullptr, asf.Get(), writer.GetAddressOf()), MF_E_TOPO_CODEC_NOT_FOUND);
  // The container attribute overrides the ".mp4" extension, and a refused container leaves no
  // file.
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "clip.mp4"));

  const auto path = folder_.path() / "clip.mp4";
  writer = create(path);
  DWORD index = 0;
  auto hevc = video_type(320, 240, 30);
  hevc->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_HEVC);
  EXPECT_EQ(writer->AddStream(hevc.Get(), &index), MF_E_INVALIDMEDIATYPE);
  // No stream has been added yet, so writing cannot begin.
  EXPECT_EQ(writer->BeginWriting(), MF_E_INVALIDREQUEST);
  auto type = video_type(320, 240, 30);
  ASSERT_EQ(writer->AddStream(type.Get(), &index), S_OK);
  EXPECT_EQ(writer->BeginWriting(), MF_E_INVALIDREQUEST);  // no input type yet
  ASSERT_EQ(writer->SetInputMediaType(index, type.Get(), nullptr), S_OK);
  EXPECT_EQ(writer->SetInputMediaType(7, type.Get(), nullptr), MF_E_INVALIDSTREAMNUMBER);
  ASSERT_EQ(writer->BeginWriting(), S_OK);

  // The header needs the parameter sets of a key frame.
  const auto& delta = pictures_[1];
  ASSERT_FALSE(delta.keyframe);
  // Refused because it is the first video sample and no key frame has supplied the parameter sets
  // the header needs.
  EXPECT_EQ(writer->WriteSample(index, sample_of(delta.data.data(), delta.data.size(), 0, kFrame30, false).Get()),
            MF_E_INVALID_STREAM_DATA);
  const auto& key = pictures_[0];
  // The key frame is given time kFrame30 so that the next sample can repeat that time.
  ASSERT_EQ(writer->WriteSample(index, sample_of(key.data.data(), key.data.size(), kFrame30, kFrame30, true).Get()),
            S_OK);
  // Times only go forward.
  EXPECT_EQ(writer->WriteSample(index, sample_of(delta.data.data(), delta.data.size(), kFrame30, kFrame30, false).Get()),
            E_INVALIDARG);
  ASSERT_EQ(writer->Finalize(), S_OK);
  // After Finalize even a later time is refused.
  EXPECT_EQ(writer->WriteSample(index, sample_of(delta.data.data(), delta.data.size(), 9 * kFrame30, kFrame30, false).Get()),
            MF_E_INVALIDREQUEST);
}

TEST_F(SinkWriterTest, FinalizingWithoutVideoLeavesAnEmptyFile) {
  const auto path = folder_.path() / "clip.mp4";
  auto writer = create(path);
  DWORD index = 0;
  // The stream's size and rate go unchecked here, because no sample is ever written.
  auto type = video_type(1920, 1080, 60);
  ASSERT_EQ(writer->AddStream(type.Get(), &index), S_OK);
  ASSERT_EQ(writer->SetInputMediaType(index, type.Get(), nullptr), S_OK);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  EXPECT_EQ(writer->Finalize(), MF_E_SINK_NO_SAMPLES_PROCESSED);
  writer = nullptr;
  EXPECT_TRUE(std::filesystem::exists(path));
  // The file is created when the writer is opened. Without a video sample its header is never
  // written, so the file stays empty.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST_F(SinkWriterTest, ForcedResultsStandInForPlatformFailures) {
  stand_in::ScopedSinkWriterFaults faults;
  faults.force(stand_in::SinkWriterCall::MFCreateSinkWriterFromURL, E_ACCESSDENIED);
  ComPtr<IMFSinkWriter> writer;
  const auto url = url_of(folder_.path() / "clip.mp4");
  // The forced result replaces the call's own. The file is not created and the writer stays null.
  EXPECT_EQ(MFCreateSinkWriterFromURL(url.c_str(), nullptr, nullptr, writer.GetAddressOf()), E_ACCESSDENIED);
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "clip.mp4"));
  // Only one call of MFCreateSinkWriterFromURL was counted during the test.
  EXPECT_EQ(stand_in::sink_writer_call_count(stand_in::SinkWriterCall::MFCreateSinkWriterFromURL), 1u);
}

}  // namespace
}  // namespace mf
