/*
 * Checks the test picture generator and the video encoder. The picture tests draw a frame number
 * into a blank picture and read it back. The encoder tests run once for each EncoderCase: they
 * encode numbered pictures and feed the frames to a TestDecoder. They then compare the decoded
 * size, counter and colour tags with what was sent, and check which frames are key frames. The
 * last tests check that the encoder refuses bad modes and pictures of the wrong size.
 */
#include "net/src/phone/encoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "net/src/phone/test_picture.h"
#include "net/src/phone/testing/fake_desktop.h"

namespace phone_sim {
namespace {

using testing::DecodedPicture;
using testing::TestDecoder;

TEST(TestPicture, CounterReadsBackFromThePicture) {
  Picture picture = Picture::blank(320, 240);
  // The counter is read back as 16 bits, so 0x10001 reads as 1.
  for (uint64_t number : {0ull, 1ull, 0x5A5Aull, 0xFFFFull, 0x10001ull}) {
    draw_test_picture(picture, number);
    EXPECT_EQ(read_frame_counter(picture.y.data(), picture.width, picture.width, picture.height),
              static_cast<uint16_t>(number));
  }
}

TEST(TestPicture, ConsecutiveFramesDiffer) {
  Picture a = Picture::blank(320, 240);
  Picture b = Picture::blank(320, 240);
  draw_test_picture(a, 40);
  draw_test_picture(b, 41);
  // Besides the counter, the bars move.
  size_t bottom_row = static_cast<size_t>(a.height - 1) * a.width;
  EXPECT_FALSE(std::equal(a.y.begin() + bottom_row, a.y.end(), b.y.begin() + bottom_row));
}

TEST(TestPicture, PlainPictureHasNoCounter) {
  Picture picture = Picture::blank(320, 240);
  // A uniform grey picture carries no readable counter, so the reader must return nothing rather
  // than a number.
  std::fill(picture.y.begin(), picture.y.end(), 128);
  EXPECT_EQ(read_frame_counter(picture.y.data(), picture.width, picture.width, picture.height), std::nullopt);
}

struct EncoderCase {
  net::Codec codec;
  uint32_t width;
  uint32_t height;
};
// Lets gtest print a case as, for example, h264 320x240 in failure messages.
void PrintTo(const EncoderCase& c, std::ostream* os) { *os << (c.codec == net::Codec::H264 ? "h264 " : "hevc ") << c.width << "x" << c.height; }

class EncoderTest : public ::testing::TestWithParam<EncoderCase> {
 protected:
  // One thread and 1 Mbit/s at 30 fps for every case; only the codec, size and key frame interval
  // vary.
  EncoderSettings settings(uint32_t keyframe_interval) const {
    EncoderSettings s;
    s.codec = GetParam().codec;
    s.width = GetParam().width;
    s.height = GetParam().height;
    s.fps = 30;
    s.bitrate = 1'000'000;
    s.keyframe_interval = keyframe_interval;
    s.threads = 1;
    return s;
  }

  // Encodes frames 0..count-1, forcing key frames at the given numbers; one frame out for
  // every picture in is part of the low-latency promise.
  std::vector<EncodedFrame> encode(VideoEncoder& encoder, int count, std::vector<int> forced = {}) {
    std::vector<EncodedFrame> frames;
    Picture picture = Picture::blank(GetParam().width, GetParam().height);
    for (int i = 0; i < count; ++i) {
      draw_test_picture(picture, static_cast<uint64_t>(i));
      // A frame is forced only when its number is listed.
      bool force = std::find(forced.begin(), forced.end(), i) != forced.end();
      auto out = encoder.encode(picture, force ? KeyframeChoice::Force : KeyframeChoice::Auto);
      EXPECT_TRUE(out) << out.error().chain();
      // Stops at the first failure, so the caller's count check reports the shortfall.
      if (!out) return frames;
      EXPECT_EQ(out->size(), 1u) << "picture " << i << " did not come straight out";
      for (auto& frame : *out) frames.push_back(std::move(frame));
    }
    return frames;
  }
};

TEST_P(EncoderTest, FramesDecodeToTheRightSizeAndOrder) {
  auto encoder = VideoEncoder::create(settings(100));
  ASSERT_TRUE(encoder) << encoder.error().chain();
  // An interval of 100 is longer than the 12 frames, so only frame 0 should be a key frame.
  std::vector<EncodedFrame> frames = encode(**encoder, 12);
  ASSERT_EQ(frames.size(), 12u);
  TestDecoder decoder(GetParam().codec);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].keyframe, i == 0) << "frame " << i;
    EXPECT_EQ(frames[i].pts, static_cast<int64_t>(i));
    auto pictures = decoder.decode(frames[i].data);
    ASSERT_TRUE(pictures) << pictures.error().chain();
    // A low-delay decoder shows every frame as soon as it has it: no reordering delay.
    ASSERT_EQ(pictures->size(), 1u) << "frame " << i;
    EXPECT_EQ((*pictures)[0].width, static_cast<int>(GetParam().width));
    EXPECT_EQ((*pictures)[0].height, static_cast<int>(GetParam().height));
    // The counter drawn into picture i reads back from decoded picture i, so both order and
    // content match.
    EXPECT_EQ((*pictures)[0].counter, static_cast<uint16_t>(i));
  }
}

// A phone's pictures are full-range BT.709, and the stream says so: a decoder that went by
// the usual default of studio range would show black as grey and clip the whites.
TEST_P(EncoderTest, StreamSaysItIsFullRangeBt709) {
  auto encoder = VideoEncoder::create(settings(100));
  ASSERT_TRUE(encoder) << encoder.error().chain();
  // A single frame, the stream's first key frame, carries the parameter sets whose tags are
  // checked.
  std::vector<EncodedFrame> frames = encode(**encoder, 1);
  ASSERT_EQ(frames.size(), 1u);
  TestDecoder decoder(GetParam().codec);
  auto pictures = decoder.decode(frames[0].data);
  ASSERT_TRUE(pictures) << pictures.error().chain();
  ASSERT_EQ(pictures->size(), 1u);
  const DecodedPicture& picture = (*pictures)[0];
  EXPECT_EQ(picture.range, AVCOL_RANGE_JPEG);
  EXPECT_EQ(picture.matrix, AVCOL_SPC_BT709);
  EXPECT_EQ(picture.primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(picture.transfer, AVCOL_TRC_BT709);
}

TEST_P(EncoderTest, ForcedKeyFrameStartsAFreshDecoder) {
  // With an interval of 1000, the only key frames are frame 0 and the forced frame 6.
  auto encoder = VideoEncoder::create(settings(1000));
  ASSERT_TRUE(encoder) << encoder.error().chain();
  std::vector<EncodedFrame> frames = encode(**encoder, 10, {6});
  ASSERT_EQ(frames.size(), 10u);
  // Starts at 1, because frame 0 is the stream's first key frame whatever is forced.
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].keyframe, i == 6) << "frame " << i;

  // A desktop that lost the stream starts over at the key frame it asked for: the frame
  // carries its own parameter sets.
  TestDecoder late(GetParam().codec);
  // The late decoder never sees frames 0 to 5.
  for (size_t i = 6; i < frames.size(); ++i) {
    auto pictures = late.decode(frames[i].data);
    ASSERT_TRUE(pictures) << pictures.error().chain();
    ASSERT_EQ(pictures->size(), 1u) << "frame " << i;
    EXPECT_EQ((*pictures)[0].counter, static_cast<uint16_t>(i));
  }
}

TEST_P(EncoderTest, KeyFrameIntervalIsKept) {
  // Interval 5 over 16 frames puts key frames at 0, 5, 10 and 15.
  auto encoder = VideoEncoder::create(settings(5));
  ASSERT_TRUE(encoder) << encoder.error().chain();
  std::vector<EncodedFrame> frames = encode(**encoder, 16);
  ASSERT_EQ(frames.size(), 16u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].keyframe, i % 5 == 0) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderTest,
                         ::testing::Values(EncoderCase{net::Codec::H264, 320, 240},
                                           EncoderCase{net::Codec::Hevc, 320, 240},
                                           EncoderCase{net::Codec::H264, 1280, 720}),
                         [](const auto& info) {
                           // Test names are the codec's display name, an underscore and the size,
                           // so the three cases get distinct names.
                           return std::string(net::codec_display_name(info.param.codec)) + "_" +
                                  std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST(VideoEncoder, RefusesModesItCannotEncode) {
  // An odd width, a zero height and a zero frame rate, each with the other settings left at their
  // defaults.
  for (auto [width, height, fps] : {std::tuple{321u, 240u, 30u}, {320u, 0u, 30u}, {320u, 240u, 0u}}) {
    EncoderSettings s;
    s.width = width;
    s.height = height;
    s.fps = fps;
    EXPECT_FALSE(VideoEncoder::create(s)) << width << "x" << height << "@" << fps;
  }
}

TEST(VideoEncoder, RefusesPictureOfAnotherSize) {
  EncoderSettings s;
  s.width = 320;
  s.height = 240;
  s.threads = 1;
  auto encoder = VideoEncoder::create(s);
  ASSERT_TRUE(encoder) << encoder.error().chain();
  auto out = (*encoder)->encode(Picture::blank(640, 480), KeyframeChoice::Auto);
  ASSERT_FALSE(out);
  // The error text names both sizes, the picture's first.
  EXPECT_EQ(out.error().text(), "picture of 640x480 given to a 320x240 encoder");
}

}  // namespace
}  // namespace phone_sim
