// The decoder against the stand-in's own transform (libavcodec) with streams that libx264 and
// libx265 encode, and the stand-in's forced failures: Linux's.
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "decode/src/mf/decoder.h"
#include "decode/src/mf/decoder_test_fixture.h"
#include "platform/mf/faults.h"
#include "platform/mf/test_stream.h"

namespace decode {
namespace {

// With CoCreateInstance forced to return REGDB_E_CLASSNOTREG, Decoder::create must fail, and its
// error text must be that HRESULT's own message rather than a generic one. The HEVC flag, the
// 1920x1080 size and the 30 fps play no part in the outcome.
TEST_F(MediaFoundationTest, MissingDecoderClassFailsWithItsHresult) {
  mf::stand_in::ScopedFaults faults;
  faults.force(mf::stand_in::Call::CoCreateInstance, mf::REGDB_E_CLASSNOTREG);
  auto decoder = Decoder::create(device_.Get(), true, 1920, 1080, 30);
  ASSERT_FALSE(decoder);
  EXPECT_EQ(decoder.error().text(), "The class is not registered.");
}

// ---------------------------------------------------------------------------------------
// Real streams through the libavcodec-backed transform

struct Nv12Picture {
  // Taken from the texture description, so for a padded surface these include the padding rows
  // until a caller overwrites height.
  uint32_t width = 0;
  uint32_t height = 0;
  // Row-major, exactly width bytes per row; read_back strips the row pitch padding.
  std::vector<uint8_t> luma;
  // Holds height / 2 rows of width bytes each, so one chroma row holds width / 2 U,V pairs.
  std::vector<uint8_t> chroma;  // interleaved U, V
  // Takes full-resolution luma coordinates.
  uint8_t y(uint32_t x, uint32_t row) const { return luma[size_t{row} * width + x]; }
  // u and v take chroma coordinates, half the luma ones, and pair x of a chroma row starts at byte
  // 2x. For width 96, luma point (94, 62) maps to pair (47, 31): U at 31 * 96 + 94 and V one byte
  // later.
  uint8_t u(uint32_t x, uint32_t row) const { return chroma[size_t{row} * width + 2 * x]; }
  uint8_t v(uint32_t x, uint32_t row) const { return chroma[size_t{row} * width + 2 * x + 1]; }
};

// Copies one decoded picture back to memory the way a photo is taken: through a staging
// texture.
Nv12Picture read_back(d3d11::ID3D11Device* device, const DecodedFrame& frame) {
  Nv12Picture picture;
  d3d11::D3D11_TEXTURE2D_DESC desc{};
  // frame.texture can be an array of decoder surfaces. Every slice shares the described width and
  // height, and frame.subresource picks the slice.
  frame.texture->GetDesc(&desc);
  EXPECT_EQ(desc.Format, d3d11::DXGI_FORMAT_NV12);
  picture.width = desc.Width;
  picture.height = desc.Height;
  // Decoder surfaces cannot be mapped, so the picture goes through a CPU-readable staging texture.
  // With one mip level and one slice, its subresource 0 is the whole picture.
  d3d11::D3D11_TEXTURE2D_DESC staging_desc{};
  staging_desc.Width = desc.Width;
  staging_desc.Height = desc.Height;
  staging_desc.MipLevels = 1;
  staging_desc.ArraySize = 1;
  staging_desc.SampleDesc.Count = 1;
  staging_desc.Format = desc.Format;
  staging_desc.Usage = d3d11::D3D11_USAGE_STAGING;
  staging_desc.CPUAccessFlags = d3d11::D3D11_CPU_ACCESS_READ;
  mf::ComPtr<d3d11::ID3D11Texture2D> staging;
  EXPECT_EQ(device->CreateTexture2D(&staging_desc, nullptr, staging.ReleaseAndGetAddressOf()), mf::S_OK);
  mf::ComPtr<d3d11::ID3D11DeviceContext> context;
  device->GetImmediateContext(context.ReleaseAndGetAddressOf());
  // Copies only the frame's slice into slice 0 of the staging texture. A null box copies the whole
  // slice, both planes.
  context->CopySubresourceRegion(staging.Get(), 0, 0, 0, 0, frame.texture.Get(), frame.subresource, nullptr);
  d3d11::D3D11_MAPPED_SUBRESOURCE mapped{};
  // Mapping for read on the immediate context with no flags waits for the copy above, so the bytes
  // below are the decoded picture.
  EXPECT_EQ(context->Map(staging.Get(), 0, d3d11::D3D11_MAP_READ, 0, &mapped), mf::S_OK);
  const auto* bytes = static_cast<const uint8_t*>(mapped.pData);
  // Rows lie mapped.RowPitch bytes apart, which can exceed the width, so only the first desc.Width
  // bytes of each row are kept. A 96x64 picture yields 64 rows of 96, that is 6144 luma bytes.
  for (uint32_t row = 0; row < desc.Height; ++row) {
    picture.luma.insert(picture.luma.end(), bytes + size_t{row} * mapped.RowPitch,
                        bytes + size_t{row} * mapped.RowPitch + desc.Width);
  }
  // In mapped NV12 the interleaved chroma plane follows the luma plane at RowPitch * Height, with
  // the same pitch.
  const uint8_t* chroma = bytes + size_t{mapped.RowPitch} * desc.Height;
  // Half as many rows as luma: for 96x64, 32 rows of 96 bytes, 3072 chroma bytes.
  for (uint32_t row = 0; row < desc.Height / 2; ++row) {
    picture.chroma.insert(picture.chroma.end(), chroma + size_t{row} * mapped.RowPitch,
                          chroma + size_t{row} * mapped.RowPitch + desc.Width);
  }
  context->Unmap(staging.Get(), 0);
  return picture;
}

// Samples nine points, columns {0, w/2-1, w-2} by rows {0, h/2-1, h-2}, and checks Y, U and V
// within 3 levels. For 96x64 that is columns 0, 47, 94 and rows 0, 31, 62, with chroma read at
// half those coordinates.
void expect_colour(const Nv12Picture& picture, mf_testing::Yuv colour, const std::string& where) {
  // Corners and centre; encoding a flat colour loses at most a step or two.
  const uint32_t xs[] = {0, picture.width / 2 - 1, picture.width - 2};
  const uint32_t rows[] = {0, picture.height / 2 - 1, picture.height - 2};
  for (uint32_t x : xs) {
    for (uint32_t row : rows) {
      // Each message carries where and the point, so a failing picture and position can be told
      // apart.
      EXPECT_NEAR(picture.y(x, row), colour.y, 3) << where << " at " << x << "," << row;
      EXPECT_NEAR(picture.u(x / 2, row / 2), colour.u, 3) << where << " at " << x << "," << row;
      EXPECT_NEAR(picture.v(x / 2, row / 2), colour.v, 3) << where << " at " << x << "," << row;
    }
  }
}

// Six distinct Y,U,V triples. Tests pair picture i with entry i, so a picture returned late or out
// of order fails on colour.
const std::vector<mf_testing::Yuv> kColours = {
    {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}, {128, 128, 128}, {16, 128, 128}};

// Each TEST_P below runs once per codec and shares the Media Foundation guard and device from
// MediaFoundationTest.
class StreamDecoderTest : public MediaFoundationTest, public ::testing::WithParamInterface<mf_testing::StreamCodec> {
 protected:
  // Makes the decoder's codec match the stream that encode() builds from the same parameter.
  bool hevc() const { return GetParam() == mf_testing::StreamCodec::Hevc; }

  // Encodes one picture per colour. On failure it records the error and returns an empty list,
  // which the size checks that follow catch.
  std::vector<mf_testing::EncodedPicture> encode(int width, int height, const std::vector<mf_testing::Yuv>& colours,
                                                 int keyframe_interval = 30) {
    auto stream = mf_testing::encode_solid_pictures(
        {.codec = GetParam(), .width = width, .height = height, .keyframe_interval = keyframe_interval}, colours);
    EXPECT_TRUE(stream) << stream.error().text();
    return stream ? std::move(*stream) : std::vector<mf_testing::EncodedPicture>{};
  }
};

// Timestamps start at 77'000'000, yet frame times start at 0. Picture i comes out at i * 33'333 *
// 10 = i * 333'330 in 100 ns units, with duration 10'000'000 / 30 = 333'333. Exactly one frame per
// call means no picture is held back.
TEST_P(StreamDecoderTest, EachFrameComesOutAtOnceInItsColours) {
  const auto stream = encode(96, 64, kColours);
  ASSERT_EQ(stream.size(), kColours.size());
  auto decoder = Decoder::create(device_.Get(), hevc(), 96, 64, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  const uint64_t start = 77'000'000;
  for (size_t i = 0; i < stream.size(); ++i) {
    auto frames = (*decoder)->decode(stream[i].data, start + i * 33'333, stream[i].keyframe);
    ASSERT_TRUE(frames) << frames.error().text();
    ASSERT_EQ(frames->size(), 1u) << "picture " << i << " is held back";
    const DecodedFrame& frame = (*frames)[0];
    EXPECT_EQ(frame.time, static_cast<int64_t>(i) * 333'330);
    EXPECT_EQ(frame.duration, 333'333);
    d3d11::D3D11_TEXTURE2D_DESC desc{};
    frame.texture->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 96u);
    EXPECT_EQ(desc.Height, 64u);
    // Compares against colour i, so a frame from another input fails here.
    expect_colour(read_back(device_.Get(), frame), kColours[i], "picture " + std::to_string(i));
  }
}

// At 60 fps, timestamps i * 16'667 give times i * 166'670, and the duration is 10'000'000 / 60 =
// 166'666 by integer division.
TEST_P(StreamDecoderTest, SixtyFramesPerSecondCarriesItsDuration) {
  const auto stream = encode(64, 48, {kColours[0], kColours[1]});
  auto decoder = Decoder::create(device_.Get(), hevc(), 64, 48, 60);
  ASSERT_TRUE(decoder) << decoder.error().text();
  for (size_t i = 0; i < stream.size(); ++i) {
    auto frames = (*decoder)->decode(stream[i].data, i * 16'667, stream[i].keyframe);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0].time, static_cast<int64_t>(i) * 166'670);
    EXPECT_EQ((*frames)[0].duration, 166'666);
  }
}

// The decoder is built for 64x48, but pictures 2 and 3 are 128x96. The size change must be
// absorbed inside the third call, which still yields one frame, with both the frame's size and the
// read-back texture at 128x96.
TEST_P(StreamDecoderTest, ResolutionChangeContinuesInTheSameCall) {
  const auto small = encode(64, 48, {kColours[0], kColours[1]});
  const auto large = encode(128, 96, {kColours[2], kColours[3]});
  auto decoder = Decoder::create(device_.Get(), hevc(), 64, 48, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  // Small's two pictures, then large's two, as one stream whose times continue at i * 33'333
  // across the change.
  std::vector<mf_testing::EncodedPicture> stream = small;
  stream.insert(stream.end(), large.begin(), large.end());
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{64, 48}, {64, 48}, {128, 96}, {128, 96}};
  for (size_t i = 0; i < stream.size(); ++i) {
    auto frames = (*decoder)->decode(stream[i].data, i * 33'333, stream[i].keyframe);
    ASSERT_TRUE(frames) << frames.error().text();
    ASSERT_EQ(frames->size(), 1u) << "picture " << i;
    EXPECT_EQ((*frames)[0].width, sizes[i].first) << "picture " << i;
    EXPECT_EQ((*frames)[0].height, sizes[i].second) << "picture " << i;
    Nv12Picture picture = read_back(device_.Get(), (*frames)[0]);
    EXPECT_EQ(picture.width, sizes[i].first);
    EXPECT_EQ(picture.height, sizes[i].second);
    expect_colour(picture, kColours[i], "picture " + std::to_string(i));
  }
}

// Each picture carries the colour its stream names, and a phone's usual full-range BT.709
// where the stream names none; a change within the stream is followed from its picture on.
TEST_P(StreamDecoderTest, PicturesCarryTheColourTheStreamNames) {
  // The encoder settings for one case and the YuvColour every decoded frame of that case must
  // carry.
  struct Case {
    const char* what;
    AVColorRange range;
    AVColorSpace matrix;
    YuvColour want;
  };
  // In libavcodec AVCOL_RANGE_MPEG is studio range and AVCOL_RANGE_JPEG full range; SMPTE170M and
  // BT470BG both expect Bt601.
  const Case cases[] = {
      {"nothing said", AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, {YuvRange::Full, YuvMatrix::Bt709}},
      {"studio-range BT.601", AVCOL_RANGE_MPEG, AVCOL_SPC_SMPTE170M, {YuvRange::Studio, YuvMatrix::Bt601}},
      {"full-range BT.709", AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, {YuvRange::Full, YuvMatrix::Bt709}},
      {"studio-range BT.709", AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, {YuvRange::Studio, YuvMatrix::Bt709}},
      {"full-range BT.601", AVCOL_RANGE_JPEG, AVCOL_SPC_BT470BG, {YuvRange::Full, YuvMatrix::Bt601}},
  };
  // One decoder serves every case, so each change of colour description arrives mid-stream with
  // the case's first picture.
  auto decoder = Decoder::create(device_.Get(), hevc(), 64, 48, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  // Increased before each use, so the first input goes in at 33'333 and times only rise across
  // cases, all on one time line.
  uint64_t time = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // libx265 always writes the video signal type, studio range unless told otherwise.
    if (hevc() && c.range == AVCOL_RANGE_UNSPECIFIED) continue;
    auto stream = mf_testing::encode_solid_pictures(
        {.codec = GetParam(), .width = 64, .height = 48, .range = c.range, .matrix = c.matrix},
        {kColours[0], kColours[1]});
    ASSERT_TRUE(stream) << stream.error().text();
    for (const mf_testing::EncodedPicture& picture : *stream) {
      auto frames = (*decoder)->decode(picture.data, time += 33'333, picture.keyframe);
      ASSERT_TRUE(frames) << frames.error().text();
      ASSERT_EQ(frames->size(), 1u);
      // Range and matrix are compared together as one YuvColour.
      EXPECT_EQ((*frames)[0].colour, c.want);
    }
  }
}

// The frame reports the picture's own 96x40, even where its H.264 texture is taller.
TEST_P(StreamDecoderTest, APaddedSurfaceKnowsItsPicturesOwnSize) {
  // As on the platform, H.264 surfaces are whole macroblocks: 40 rows take 48.
  const auto stream = encode(96, 40, {kColours[0]});
  ASSERT_EQ(stream.size(), 1u);
  auto decoder = Decoder::create(device_.Get(), hevc(), 96, 40, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  // Timestamp 0 with a key frame: the first call sets the time line's origin.
  auto frames = (*decoder)->decode(stream[0].data, 0, true);
  ASSERT_TRUE(frames) << frames.error().text();
  ASSERT_EQ(frames->size(), 1u);
  const DecodedFrame& frame = (*frames)[0];
  EXPECT_EQ(frame.width, 96u);
  EXPECT_EQ(frame.height, 40u);
  d3d11::D3D11_TEXTURE2D_DESC desc{};
  frame.texture->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 96u);
  EXPECT_EQ(desc.Height, hevc() ? 40u : 48u);
  Nv12Picture picture = read_back(device_.Get(), frame);
  // Only rows that belong to the picture are sampled: with height 40, expect_colour looks at rows
  // 0, 19 and 38, not the padding rows 40 to 47. The data keeps its 48-row layout, because
  // read_back placed chroma by the texture's height.
  picture.height = frame.height;
  expect_colour(picture, kColours[0], "the picture");
}

// Keyframe interval 2 makes picture 2 a key frame, as asserted. Picture 0 goes in at 1'000'000,
// the flush drops what it left, and pictures 2 and 3 go in from 9'000'000. They come out at 0 and
// 333'330, so the flush restarts the time line at the next input.
TEST_P(StreamDecoderTest, FlushDropsHeldPicturesAndRestartsTimeAtTheNextKeyFrame) {
  const auto stream = encode(64, 48, {kColours[0], kColours[1], kColours[2], kColours[3]}, 2);
  ASSERT_TRUE(stream[2].keyframe);
  auto decoder = Decoder::create(device_.Get(), hevc(), 64, 48, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  ASSERT_TRUE((*decoder)->decode(stream[0].data, 1'000'000, true));
  ASSERT_TRUE((*decoder)->flush());
  for (size_t i = 2; i < 4; ++i) {
    // Picture 1 is never fed: after a flush, decoding has to restart at a key frame.
    auto frames = (*decoder)->decode(stream[i].data, 9'000'000 + (i - 2) * 33'333, stream[i].keyframe);
    ASSERT_TRUE(frames) << frames.error().text();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0].time, static_cast<int64_t>(i - 2) * 333'330);
    expect_colour(read_back(device_.Get(), (*frames)[0]), kColours[i], "after flush");
  }
}

// 48 identical pictures, each call's frames dropped at the end of its pass. Every call must still
// yield one frame, which holds only while dropped frames give their decoder surfaces back.
TEST_P(StreamDecoderTest, SurfacesComeBackWhenFramesAreDropped) {
  const std::vector<mf_testing::Yuv> colours(48, kColours[4]);
  const auto stream = encode(64, 48, colours);
  auto decoder = Decoder::create(device_.Get(), hevc(), 64, 48, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  for (size_t i = 0; i < stream.size(); ++i) {
    auto frames = (*decoder)->decode(stream[i].data, i * 33'333, stream[i].keyframe);
    ASSERT_TRUE(frames) << "picture " << i << ": " << frames.error().text();
    ASSERT_EQ(frames->size(), 1u);
  }
}

TEST_P(StreamDecoderTest, GarbageFailsOrYieldsNothingAndAFlushRecovers) {
  const auto stream = encode(64, 48, {kColours[0], kColours[1]});
  auto decoder = Decoder::create(device_.Get(), hevc(), 64, 48, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  // 3000 bytes from a fixed-seed linear congruential sequence, the top 8 bits of each state, so
  // every run feeds the same bytes.
  std::vector<uint8_t> garbage(3000);
  uint32_t seed = 12345;
  for (auto& byte : garbage) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(seed >> 24);
  }
  // Three non-key garbage inputs. Each may fail; a success may yield nothing but never more than
  // 16 frames.
  for (int i = 0; i < 3; ++i) {
    auto frames = (*decoder)->decode(garbage, static_cast<uint64_t>(i) * 33'333, false);
    if (frames) {
      EXPECT_LE(frames->size(), 16u);
    }
  }
  // After garbage the flush must still succeed. The next key frame then decodes in its own colour,
  // at time 0 on the fresh time line.
  ASSERT_TRUE((*decoder)->flush());
  auto frames = (*decoder)->decode(stream[0].data, 0, true);
  ASSERT_TRUE(frames) << frames.error().text();
  ASSERT_EQ(frames->size(), 1u);
  expect_colour(read_back(device_.Get(), (*frames)[0]), kColours[0], "after garbage");
}

// Runs every StreamDecoderTest for H.264 and HEVC, with "H264" or "Hevc" as the test name suffix.
INSTANTIATE_TEST_SUITE_P(Codecs, StreamDecoderTest,
                         ::testing::Values(mf_testing::StreamCodec::H264, mf_testing::StreamCodec::Hevc),
                         [](const auto& info) {
                           return info.param == mf_testing::StreamCodec::Hevc ? std::string("Hevc")
                                                                              : std::string("H264");
                         });

}  // namespace
}  // namespace decode
