/*
 * Tests the repair and recovery of cut-off clips at three levels. MP4 files built by hand with
 * known box sizes are cut at chosen bytes, and `repair_clip` must leave each one at the expected
 * length and report whether it plays. A real fragmented H.264 recording, made through the Media
 * Foundation sink writer, is cut at about a dozen points and must still read to its end after the
 * repair. A fixture with its own home and LOCALAPPDATA then checks three things: marks come and go
 * with a clip, the next start repairs or sets aside the clips that marks name and reports it once,
 * and no data folder means no marks.
 */
#include "app/src/capture/clip_recovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/src/capture/test_home.h"
#include "base/diag.h"
#include "base/env.h"
#include "platform/mf/mp4_probe.h"
#include "platform/mf/sink_writer.h"
#include "platform/mf/test_stream.h"

namespace capture {
namespace {

namespace fs = std::filesystem;

// Builds a box of `content` bytes after an 8-byte header: a 32-bit big-endian size that counts the
// header, then the type, then filler. `type` must be four characters for the header to be 8 bytes.
// For box("moof", 92) the size is 100, written as 00 00 00 64.
std::vector<uint8_t> box(std::string_view type, size_t content) {
  const uint32_t size = static_cast<uint32_t>(8 + content);
  std::vector<uint8_t> out{static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                           static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  out.insert(out.end(), type.begin(), type.end());
  out.resize(size, 0xAB);
  return out;
}

// A box with a 64-bit size, as large files carry their `mdat`.
std::vector<uint8_t> large_box(std::string_view type, size_t content) {
  // The size field reads 1, which says the real size follows the type as a 64-bit big-endian
  // number that counts the 16 header bytes, so large_box("mdat", 4900) is 4916 bytes long.
  const uint64_t size = 16 + content;
  std::vector<uint8_t> out{0, 0, 0, 1};
  out.insert(out.end(), type.begin(), type.end());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(size >> shift));
  out.resize(size, 0xCD);
  return out;
}

// Concatenates in order, so each box starts at the sum of the sizes before it.
std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> boxes) {
  std::vector<uint8_t> out;
  for (const auto& b : boxes) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Writes only the first `count` bytes, which is how a file cut off mid-write is made; `count` must
// not exceed the vector's size. The temporary stream closes at the end of the statement, before
// the repair opens the file.
void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes, size_t count) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(count));
}

// One cut of a file: `playable` and `repaired` are what repair_clip must return and leave on disk.
struct RepairCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // The file as cut off: the first `cut` bytes.
  size_t cut;
  bool playable;
  // The length it is left with.
  size_t repaired;
};
// Lets gtest print a failing case by its name.
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

// The fragmented layout: header (28 + 1000), then fragments of a 100-byte `moof` and a
// 5000-byte `mdat`, ending at 6128, 11228, then a 64-bit `mdat` to 16244, then `mfra` to 16292.
const std::vector<uint8_t> kFragmented =
    joined({box("ftyp", 20), box("moov", 992), box("moof", 92), box("mdat", 4992), box("moof", 92),
            box("mdat", 4992), box("moof", 92), large_box("mdat", 4900), box("mfra", 40)});
// The plain layout: samples first, the header with their table last.
const std::vector<uint8_t> kPlain = joined({box("ftyp", 20), box("mdat", 4992), box("moov", 992)});

// The fixture, and so its folder member, is made anew for each case.
class ClipRepairTest : public ::testing::TestWithParam<RepairCase> {
 protected:
  base::testing::TempFolder folder_{"tovra-clip-repair"};
};

TEST_P(ClipRepairTest, CutsTheFileBackToItsLastWholeFragment) {
  const RepairCase& c = GetParam();
  const fs::path path = folder_.path() / "clip.mp4";
  write_bytes(path, c.bytes, c.cut);
  auto playable = repair_clip(path);
  ASSERT_TRUE(playable) << playable.error().chain();
  EXPECT_EQ(*playable, c.playable);
  EXPECT_EQ(fs::file_size(path), c.repaired);
}

// Traced against kFragmented's box ends: 9000 lies in the second mdat (6228 to 11228) and 6150 in
// the second moof. A cut at 6228 ends that moof with no samples after it. All three go back to
// 6128, the end of the first whole fragment. 11350 lies in the 64-bit mdat (11328 to 16244) and
// goes back to 11228. 16282 lies in mfra and goes back to 16244. Cuts at or below 3000 hold no
// whole fragment. kPlain is 6028 bytes, and its cut at 3000 has no moov.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClipRepairTest,
    ::testing::Values(RepairCase{"Finished", kFragmented, kFragmented.size(), true, kFragmented.size()},
                      RepairCase{"CutBetweenFragments", kFragmented, 11'228, true, 11'228},
                      RepairCase{"CutInsideSamples", kFragmented, 9'000, true, 6'128},
                      RepairCase{"CutInsideATable", kFragmented, 6'150, true, 6'128},
                      RepairCase{"CutAfterATable", kFragmented, 6'228, true, 6'128},
                      RepairCase{"CutInsideALargeBox", kFragmented, 11'350, true, 11'228},
                      RepairCase{"CutInsideTheLastIndex", kFragmented, kFragmented.size() - 10, true, 16'244},
                      // Nothing to play: left as it is, for the caller to set aside.
                      RepairCase{"HeaderOnly", kFragmented, 1'028, false, 1'028},
                      RepairCase{"CutInsideTheFirstFragment", kFragmented, 3'000, false, 3'000},
                      RepairCase{"CutInsideTheHeader", kFragmented, 500, false, 500},
                      RepairCase{"Empty", kFragmented, 0, false, 0},
                      RepairCase{"PlainFinished", kPlain, kPlain.size(), true, kPlain.size()},
                      RepairCase{"PlainWithoutHeader", kPlain, 3'000, false, 3'000}),
    [](const auto& info) { return std::string(info.param.name); });

// A real recording, cut off at any byte: what is left after the repair plays to its end
// without an error, and keeps all but the last second or so.
TEST(ClipRepair, ARealClipCutAnywherePlaysAfterTheRepair) {
  base::testing::TempFolder folder("tovra-clip-cut");
  // Ninety frames at 30 fps make 3 s, with a key frame every 15 frames.
  auto pictures = mf_testing::encode_stream({.width = 320, .height = 240, .fps = 30, .keyframe_interval = 15}, 90,
                                            mf_testing::paint_moving_pattern);
  ASSERT_TRUE(pictures) << pictures.error().chain();
  const fs::path whole = folder.path() / "whole.mp4";
  {
    mf::ComPtr<mf::IMFAttributes> fragmented;
    ASSERT_EQ(mf::MFCreateAttributes(fragmented.GetAddressOf(), 1), mf::S_OK);
    // The fragmented MP4 container makes the writer lay out moof/mdat fragments, the layout
    // repair_clip cuts back.
    fragmented->SetGUID(mf::MF_TRANSCODE_CONTAINERTYPE, mf::MFTranscodeContainerType_FMPEG4);
    mf::ComPtr<mf::IMFSinkWriter> writer;
    const std::u16string url = whole.u16string();
    ASSERT_EQ(mf::MFCreateSinkWriterFromURL(url.c_str(), nullptr, fragmented.Get(), writer.GetAddressOf()), mf::S_OK);
    mf::ComPtr<mf::IMFMediaType> type;
    ASSERT_EQ(mf::MFCreateMediaType(type.GetAddressOf()), mf::S_OK);
    type->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video);
    type->SetGUID(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_H264);
    mf::MFSetAttributeSize(type.Get(), mf::MF_MT_FRAME_SIZE, 320, 240);
    mf::MFSetAttributeRatio(type.Get(), mf::MF_MT_FRAME_RATE, 30, 1);
    mf::DWORD index = 0;
    ASSERT_EQ(writer->AddStream(type.Get(), &index), mf::S_OK);
    // The input type is the stream's own H.264 type, so the already encoded frames are written as
    // they are.
    ASSERT_EQ(writer->SetInputMediaType(index, type.Get(), nullptr), mf::S_OK);
    ASSERT_EQ(writer->BeginWriting(), mf::S_OK);
    for (size_t i = 0; i < pictures->size(); ++i) {
      const auto& p = (*pictures)[i];
      mf::ComPtr<mf::IMFMediaBuffer> buffer;
      ASSERT_EQ(mf::MFCreateMemoryBuffer(static_cast<mf::DWORD>(p.data.size()), buffer.GetAddressOf()), mf::S_OK);
      mf::BYTE* bytes = nullptr;
      buffer->Lock(&bytes, nullptr, nullptr);
      std::memcpy(bytes, p.data.data(), p.data.size());
      buffer->Unlock();
      buffer->SetCurrentLength(static_cast<mf::DWORD>(p.data.size()));
      mf::ComPtr<mf::IMFSample> sample;
      ASSERT_EQ(mf::MFCreateSample(sample.GetAddressOf()), mf::S_OK);
      sample->AddBuffer(buffer.Get());
      // Sample times are in 100 ns units: 333,333 is a thirtieth of a second, so frame i starts at
      // i/30 s.
      sample->SetSampleTime(static_cast<int64_t>(i) * 333'333);
      sample->SetSampleDuration(333'333);
      sample->SetUINT32(mf::MFSampleExtension_CleanPoint, p.keyframe ? 1 : 0);
      ASSERT_EQ(writer->WriteSample(index, sample.Get()), mf::S_OK);
    }
    // The file is read only after Finalize returns, so `bytes` holds the finished recording.
    ASSERT_EQ(writer->Finalize(), mf::S_OK);
  }
  std::ifstream in(whole, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 10'000u);

  // From about half of the 3 s on, past the first fragment.
  for (size_t cut = bytes.size() / 2; cut < bytes.size(); cut += bytes.size() / 23) {
    // A step of a 23rd of the file gives about twelve cuts, from the middle to just before the
    // end; each one rewrites cut.mp4.
    SCOPED_TRACE(cut);
    const fs::path path = folder.path() / "cut.mp4";
    write_bytes(path, bytes, cut);
    auto playable = repair_clip(path);
    ASSERT_TRUE(playable) << playable.error().chain();
    ASSERT_TRUE(*playable);
    auto file = mf_testing::probe_mp4(path);
    ASSERT_TRUE(file) << file.error().chain();
    EXPECT_TRUE(file->read_to_end);
    ASSERT_EQ(file->tracks.size(), 1u);
    // The frames whose bytes were written, less those of a fragment cut in two (under 1 s).
    const auto& packets = file->tracks[0].packets;
    ASSERT_FALSE(packets.empty());
    size_t written = 0;
    // Counts the frames that fit in `cut` bytes by payload size alone. Box headers are left out,
    // so this is an upper bound on the frames wholly on disk.
    for (size_t data = 0; written < pictures->size() && data + (*pictures)[written].data.size() <= cut; ++written) {
      data += (*pictures)[written].data.size();
    }
    // Allows 30 lost frames, one second at 30 fps, for the fragment that the cut split.
    EXPECT_GE(packets.size() + 30, written);
  }
}

// The marks of clips being written, and what the next start does with the clips a run left.
class ClipRecoveryTest : public ::testing::Test {
 protected:
  // Clips sit under the test home's Videos/Tovra, the folder named in the expected notice.
  fs::path clip(const char* name) const { return home_.path() / "Videos" / "Tovra" / name; }

  // The folder is made first, since an ofstream into a missing folder fails without throwing and
  // would leave no file.
  void write_clip(const fs::path& path, const std::vector<uint8_t>& bytes, size_t count) {
    fs::create_directories(path.parent_path());
    write_bytes(path, bytes, count);
  }

  // Empty when no notice was set, so tests can compare the text directly.
  std::string notice() const {
    auto n = capture_.notice.get();
    return n ? n->text : std::string();
  }

  TestHome home_{"tovra-clip-recovery"};
  // Declared after home_ because it reads home_.path() and members are built in declaration order.
  // It points the marks folder into the test home.
  base::ScopedEnvVar local_app_data_{"LOCALAPPDATA", (home_.path() / "local").string()};
  CaptureState capture_;
};

TEST_F(ClipRecoveryTest, AClipIsMarkedWhileWrittenAndUnmarkedOnceDone) {
  const fs::path path = clip("Tovra-1.mp4");
  EXPECT_TRUE(open_clips().empty());
  mark_open_clip(path);
  EXPECT_EQ(open_clips(), std::vector<fs::path>{path});
  unmark_open_clip(path);
  EXPECT_TRUE(open_clips().empty());
}

TEST_F(ClipRecoveryTest, TheNextStartRepairsTheClipsARunLeftAndSaysSoOnce) {
  const fs::path cut = clip("Tovra-1.mp4");
  const fs::path header_only = clip("Tovra-2.mp4");
  // Marked but never written: it yields neither a kept clip nor a line on stderr, as the count of
  // two lines below checks.
  const fs::path gone = clip("Tovra-3.mp4");
  write_clip(cut, kFragmented, 9'000);
  write_clip(header_only, kFragmented, 1'028);
  for (const auto& path : {cut, header_only, gone}) mark_open_clip(path);
  // A file of another program in the marks' folder is not taken for a mark.
  std::ofstream(*open_clip_folder() / "notes.txt") << cut.string();

  base::DiagnosticCapture diagnostics;
  // Three, not four: notes.txt holds a clip's path but is not read as a mark.
  EXPECT_EQ(open_clips().size(), 3u);
  EXPECT_TRUE(recover_cut_clips(open_clips(), capture_));
  // 9000 bytes go back to 6128, as in CutInsideSamples. header_only has no picture, so it is
  // renamed with its 1028 bytes untouched.
  EXPECT_EQ(fs::file_size(cut), 6'128u);
  EXPECT_FALSE(fs::exists(header_only));
  EXPECT_EQ(fs::file_size(clip("Tovra-2.mp4.incomplete")), 1'028u);
  EXPECT_EQ(notice(), "recording cut off last time \xC2\xB7 saved to Videos / Tovra");
  EXPECT_TRUE(diagnostics.contains(cut.string() + " was cut off at the last run; it is kept"))
      << ::testing::PrintToString(diagnostics.lines());
  EXPECT_TRUE(diagnostics.contains(header_only.string() + " was cut off at the last run before its first picture"))
      << ::testing::PrintToString(diagnostics.lines());
  EXPECT_EQ(diagnostics.lines().size(), 2u) << ::testing::PrintToString(diagnostics.lines());

  // Said once: the marks are gone.
  EXPECT_TRUE(open_clips().empty());
  // With the marks gone, a second pass finds nothing, returns false and prints nothing.
  EXPECT_FALSE(recover_cut_clips(open_clips(), capture_));
  EXPECT_EQ(diagnostics.lines().size(), 2u);
}

TEST_F(ClipRecoveryTest, WithoutADataFolderClipsAreWrittenUnmarked) {
  // With all three variables cleared there is no data folder; marking then must neither make a
  // mark nor print anything.
  base::ScopedEnvVar no_data("LOCALAPPDATA", std::nullopt);
  base::ScopedEnvVar no_xdg("XDG_DATA_HOME", std::nullopt);
  base::ScopedEnvVar no_home("HOME", std::nullopt);
  base::DiagnosticCapture diagnostics;
  mark_open_clip(clip("Tovra-1.mp4"));
  EXPECT_TRUE(open_clips().empty());
  EXPECT_TRUE(diagnostics.lines().empty());
}

}  // namespace
}  // namespace capture
