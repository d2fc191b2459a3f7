#include "platform/mf/av_video_decoder.h"

#include <gtest/gtest.h>

#include "platform/mf/nv12_writer.h"
#include "platform/mf/test_stream.h"

namespace mf_impl {
namespace {

using mf_testing::StreamCodec;

class AvVideoDecoderTest : public ::testing::TestWithParam<StreamCodec> {};

TEST_P(AvVideoDecoderTest, DecodesEachPictureAsSoonAsItsAccessUnitArrives) {
  const std::vector<mf_testing::Yuv> colours = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}};
  auto stream = mf_testing::encode_solid_pictures({.codec = GetParam(), .width = 64, .height = 48}, colours);
  ASSERT_TRUE(stream) << stream.error().text();
  auto decoder = AvVideoDecoder::open(GetParam() == StreamCodec::Hevc ? AvCodec::Hevc : AvCodec::H264);
  ASSERT_TRUE(decoder);
  Nv12Writer writer;
  std::vector<uint8_t> y(64 * 48), uv(64 * 24);
  for (size_t i = 0; i < stream->size(); ++i) {
    std::deque<AvFramePtr> ready;
    ASSERT_EQ(decoder->decode((*stream)[i].data, 1000 + static_cast<int64_t>(i), 7, ready), 0);
    ASSERT_EQ(ready.size(), 1u) << "picture " << i;
    EXPECT_EQ(ready[0]->pts, 1000 + static_cast<int64_t>(i));
    ASSERT_TRUE(writer.write(*ready[0], {y.data(), 64, uv.data(), 64}));
    EXPECT_NEAR(y[64 * 20 + 10], colours[i].y, 3);
    EXPECT_NEAR(uv[64 * 10 + 20], colours[i].u, 3);
    EXPECT_NEAR(uv[64 * 10 + 21], colours[i].v, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, AvVideoDecoderTest, ::testing::Values(StreamCodec::H264, StreamCodec::Hevc),
                         [](const auto& info) {
                           return info.param == StreamCodec::Hevc ? std::string("Hevc") : std::string("H264");
                         });

}  // namespace
}  // namespace mf_impl
