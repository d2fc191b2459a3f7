/*
 * Checks AvVideoDecoder for both H.264 and HEVC by encoding streams of solid-colour pictures with
 * a test helper, decoding them one access unit at a time, and converting each picture to NV12 with
 * Nv12Writer. Sampled luma and chroma bytes must match each source colour to within 3. The first
 * test asks for one picture per access unit with its timestamp kept. The second keeps every
 * picture through a change of size and past the decoder's destruction, then checks that each
 * picture's content is still its own.
 */
#include "platform/mf/av_video_decoder.h"

#include <gtest/gtest.h>

#include "platform/mf/nv12_writer.h"
#include "platform/mf/test_stream.h"

namespace mf_impl {
namespace {

using mf_testing::StreamCodec;

// The parameter picks the codec of both the encoded stream and the decoder; the name generator
// below turns it into the suffix "H264" or "Hevc".
class AvVideoDecoderTest : public ::testing::TestWithParam<StreamCodec> {};

TEST_P(AvVideoDecoderTest, DecodesEachPictureAsSoonAsItsAccessUnitArrives) {
  const std::vector<mf_testing::Yuv> colours = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}};
  auto stream = mf_testing::encode_solid_pictures({.codec = GetParam(), .width = 64, .height = 48}, colours);
  ASSERT_TRUE(stream) << stream.error().text();
  auto decoder = AvVideoDecoder::open(GetParam() == StreamCodec::Hevc ? AvCodec::Hevc : AvCodec::H264);
  ASSERT_TRUE(decoder);
  Nv12Writer writer;
  // NV12 at pitch 64: a 64 by 48 luma plane, and an interleaved chroma plane of half the height,
  // 64 * 24 bytes.
  std::vector<uint8_t> y(64 * 48), uv(64 * 24);
  for (size_t i = 0; i < stream->size(); ++i) {
    std::deque<AvFramePtr> ready;
    // Timestamps start at 1000, so the check below proves the decoder carries each input time onto
    // its picture rather than counting from zero.
    ASSERT_EQ(decoder->decode((*stream)[i].data, 1000 + static_cast<int64_t>(i), 7, ready), 0);
    // Exactly one picture after each call means the decoder holds no picture back for reordering.
    ASSERT_EQ(ready.size(), 1u) << "picture " << i;
    EXPECT_EQ(ready[0]->pts, 1000 + static_cast<int64_t>(i));
    ASSERT_TRUE(writer.write(*ready[0], {y.data(), 64, uv.data(), 64}));
    // Luma row 20, column 10. The chroma row 10 below covers luma rows 20 and 21, and bytes 20 and
    // 21 are the U and V of chroma column 10.
    EXPECT_NEAR(y[64 * 20 + 10], colours[i].y, 3);
    EXPECT_NEAR(uv[64 * 10 + 20], colours[i].u, 3);
    EXPECT_NEAR(uv[64 * 10 + 21], colours[i].v, 3);
  }
}

// Pictures live in memory the decoder keeps for later pictures: one still held is never
// written over, and pictures keep theirs across a change of size and after the decoder is gone.
TEST_P(AvVideoDecoderTest, HeldPicturesKeepTheirMemoryAcrossASizeChangeAndTheDecodersEnd) {
  struct Part {
    int width, height;
    std::vector<mf_testing::Yuv> colours;
  };
  const std::vector<Part> parts = {{64, 48, {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}}},
                                   {100, 58, {{210, 16, 146}, {60, 200, 60}}}};
  auto decoder = AvVideoDecoder::open(GetParam() == StreamCodec::Hevc ? AvCodec::Hevc : AvCodec::H264);
  ASSERT_TRUE(decoder);
  std::deque<AvFramePtr> held;
  std::vector<const Part*> part_of;
  std::vector<mf_testing::Yuv> colour_of;
  for (const Part& part : parts) {
    auto stream = mf_testing::encode_solid_pictures(
        {.codec = GetParam(), .width = part.width, .height = part.height}, part.colours);
    ASSERT_TRUE(stream) << stream.error().text();
    for (size_t i = 0; i < stream->size(); ++i) {
      // Every picture of both streams goes into the one deque, with timestamps 0, 1, 2 and so on;
      // the next check asks that each call adds exactly one.
      ASSERT_EQ(decoder->decode((*stream)[i].data, static_cast<int64_t>(held.size()), 1, held), 0);
      ASSERT_EQ(held.size(), part_of.size() + 1);
      part_of.push_back(&part);
      colour_of.push_back(part.colours[i]);
    }
  }
  // The decoder is destroyed before any held picture is read, so the pictures must own or share
  // their memory.
  decoder.reset();
  Nv12Writer writer;
  for (size_t i = 0; i < held.size(); ++i) {
    const Part& part = *part_of[i];
    ASSERT_EQ(held[i]->width, part.width) << "picture " << i;
    ASSERT_EQ(held[i]->height, part.height) << "picture " << i;
    const auto pitch = static_cast<uint32_t>(part.width);
    std::vector<uint8_t> y(pitch * part.height), uv(pitch * part.height / 2);
    ASSERT_TRUE(writer.write(*held[i], {y.data(), pitch, uv.data(), pitch}));
    // Row 46 for the 48-row part and row 56 for the 58-row part, whose chroma rows are 23 and 28.
    const size_t row = static_cast<size_t>(part.height) - 2;  // the bottom rows too
    EXPECT_NEAR(y[pitch * row + 10], colour_of[i].y, 3) << "picture " << i;
    EXPECT_NEAR(uv[pitch * (row / 2) + 20], colour_of[i].u, 3) << "picture " << i;
    EXPECT_NEAR(uv[pitch * (row / 2) + 21], colour_of[i].v, 3) << "picture " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, AvVideoDecoderTest, ::testing::Values(StreamCodec::H264, StreamCodec::Hevc),
                         [](const auto& info) {
                           return info.param == StreamCodec::Hevc ? std::string("Hevc") : std::string("H264");
                         });

}  // namespace
}  // namespace mf_impl
