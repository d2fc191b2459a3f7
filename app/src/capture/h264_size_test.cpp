#include "app/src/capture/h264_size.h"

#include <gtest/gtest.h>

#include "platform/mf/test_stream.h"

namespace capture {
namespace {

// Sizes that are whole macroblocks and sizes the parameter set crops, in the profiles the
// encoder picks for them.
TEST(H264PictureSize, IsTheCroppedSizeOfTheKeyFramesParameterSet) {
  for (const PictureSize size : {PictureSize{320, 240}, PictureSize{1920, 1080}, PictureSize{1278, 718},
                                 PictureSize{96, 64}}) {
    auto stream = mf_testing::encode_stream(
        {.width = static_cast<int>(size.width), .height = static_cast<int>(size.height), .fps = 30,
         .keyframe_interval = 2},
        3, mf_testing::paint_moving_pattern);
    ASSERT_TRUE(stream) << size.width << "x" << size.height;
    ASSERT_TRUE((*stream)[0].keyframe);
    EXPECT_EQ(h264_picture_size((*stream)[0].data), size) << size.width << "x" << size.height;
    // A delta frame carries no parameter set.
    EXPECT_EQ(h264_picture_size((*stream)[1].data), std::nullopt);
  }
}

TEST(H264PictureSize, UnreadableInputGivesNone) {
  const std::vector<uint8_t> cases[] = {
      {},
      {0, 0, 1},
      {0, 0, 1, 0x67},                          // a parameter set with nothing in it
      {0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0},  // cut short
      {0, 0, 0, 1, 0x65, 0x88, 0x84},           // a slice only
  };
  for (const auto& data : cases) EXPECT_EQ(h264_picture_size(data), std::nullopt) << data.size();
}

}  // namespace
}  // namespace capture
