#include "decode/src/gpu/gpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing/wine.h"
#include "decode/src/gpu/gpu_test_fixture.h"

namespace decode {
namespace {

using d3d11::testing::Yuv;

// The video processor's tests: Wine has no video processor, nor NV12 textures to feed it.
class VideoProcessorTest : public GpuTest {
 protected:
  void SetUp() override {
    TOVRA_SKIP_UNDER_WINE("Direct3D 11 video processor nor NV12 textures");
    GpuTest::SetUp();
  }
};

// The test pattern's tests: Wine's ClearView draws nothing.
class TestPatternTest : public GpuTest {
 protected:
  void SetUp() override {
    TOVRA_SKIP_UNDER_WINE("ID3D11DeviceContext1::ClearView (it draws nothing there)");
    GpuTest::SetUp();
  }
};

// --- Device and textures ---

TEST_F(GpuTest, CreatedDeviceHasMultithreadProtectionOn) {
  ComPtr<ID3D10Multithread> multithread;
  ASSERT_EQ(gpu_.context.As(&multithread), S_OK);
  EXPECT_EQ(multithread->GetMultithreadProtected(), TRUE);
}

TEST_F(GpuTest, BgraTexturesShareOnlyWhenAsked) {
  for (Sharing sharing : {Sharing::Unshared, Sharing::Shared}) {
    auto texture = create_bgra_texture(gpu_.device.Get(), 1280, 720, sharing);
    ASSERT_TRUE(texture);
    D3D11_TEXTURE2D_DESC desc{};
    (*texture)->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 1280u);
    EXPECT_EQ(desc.Height, 720u);
    EXPECT_EQ(desc.MipLevels, 1u);
    EXPECT_EQ(desc.ArraySize, 1u);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(desc.SampleDesc.Count, 1u);
    EXPECT_EQ(desc.Usage, D3D11_USAGE_DEFAULT);
    EXPECT_EQ(desc.BindFlags, 0x28u);
    EXPECT_EQ(desc.CPUAccessFlags, 0u);
    EXPECT_EQ(desc.MiscFlags, sharing == Sharing::Shared ? 0x900u : 0u);
  }
}

// --- Video processor ---

struct StretchCase {
  uint32_t width;
  uint32_t height;
};
void PrintTo(const StretchCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class VideoProcessorStretch : public VideoProcessorTest, public ::testing::WithParamInterface<StretchCase> {};

// The decoder's surface may be taller than the stream (rows padded to a multiple of 16):
// only the stream's own rows reach the frame.
TEST_P(VideoProcessorStretch, FillsTheWholeFrameFromTheStreamRowsOnly) {
  const StretchCase c = GetParam();
  const uint32_t surface_height = (c.height + 15) / 16 * 16 + 16;
  auto input = d3d11::testing::make_nv12(gpu_.device.Get(), c.width, surface_height, 1, [&](uint32_t, uint32_t x, uint32_t y) {
    if (y >= c.height) return Yuv{255, 255, 255};  // padding nobody should see
    return x < c.width / 2 ? Yuv{54, 99, 255} : Yuv{182, 30, 12};
  });
  auto vp = processor(c.width, c.height);
  auto output = frame_texture();
  ASSERT_TRUE(vp->blit(input.Get(), 0, output.Get(), Mirror::Off));
  const Image image = read(output.Get());
  for (uint32_t y : {0u, 540u, 1079u}) {
    EXPECT_LE(channel_distance(image.at(0, y), kRed), 2u) << y;
    EXPECT_LE(channel_distance(image.at(940, y), kRed), 2u) << y;
    EXPECT_LE(channel_distance(image.at(980, y), kGreen), 2u) << y;
    EXPECT_LE(channel_distance(image.at(1919, y), kGreen), 2u) << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VideoProcessorStretch,
                         ::testing::Values(StretchCase{1280, 720}, StretchCase{3840, 2160}, StretchCase{1920, 1080}));

TEST_F(VideoProcessorTest, BlitReadsTheSubresourceOfATextureArray) {
  auto nv12 = d3d11::testing::make_nv12(gpu_.device.Get(), 64, 32, 8, [](uint32_t slice, uint32_t, uint32_t) {
    return Yuv{static_cast<uint8_t>(20 * slice), 128, 128};
  });
  auto output = frame_texture(64, 32);
  auto vp = processor(64, 32, 64, 32);
  ASSERT_TRUE(vp->blit(nv12.Get(), 5, output.Get(), Mirror::Off));
  EXPECT_LE(channel_distance(read(output.Get()).at(10, 10), bgra(100, 100, 100)), 1u);

  // With mip levels, the index counts mips first: 4 of 3 mips is mip 1 of slice 1.
  auto mipped = d3d11::testing::make_bgra(gpu_.device.Get(), 64, 32, 3, 2, [](uint32_t sub, uint32_t, uint32_t) {
    return bgra(40 * sub, 0, 0);
  });
  ASSERT_TRUE(vp->blit(mipped.Get(), 4, output.Get(), Mirror::Off));
  EXPECT_EQ(read(output.Get()).at(10, 10), bgra(160, 0, 0));

  auto failed = vp->blit(nv12.Get(), 8, output.Get(), Mirror::Off);
  ASSERT_FALSE(failed) << "no slice 8";
  EXPECT_EQ(failed.error().platform_code(), E_INVALIDARG);
}

// Mirroring where the platform has the newer video context (ID3D11VideoContext1); without it
// the picture is drawn as is (gpu_faults_test.cpp).
TEST_F(VideoProcessorTest, MirrorFlipsLeftToRightOnly) {
  auto input = d3d11::testing::make_bgra(gpu_.device.Get(), 64, 32, 1, 1, [](uint32_t, uint32_t x, uint32_t y) {
    if (y < 8) return bgra(0, 0, 255);
    return x < 32 ? kRed : kGreen;
  });
  auto output = frame_texture(64, 32);
  for (Mirror mirror : {Mirror::Off, Mirror::On}) {
    const uint32_t left = mirror == Mirror::On ? kGreen : kRed;
    auto vp = processor(64, 32, 64, 32);
    ASSERT_TRUE(vp->blit(input.Get(), 0, output.Get(), mirror));
    const Image image = read(output.Get());
    EXPECT_EQ(image.at(2, 20), left);
    EXPECT_EQ(image.at(61, 20), left == kRed ? kGreen : kRed);
    EXPECT_EQ(image.at(2, 2), bgra(0, 0, 255)) << "top stays on top";
  }
  // The same processor mirrors and then stops mirroring, following each call.
  auto vp = processor(64, 32, 64, 32);
  ASSERT_TRUE(vp->blit(input.Get(), 0, output.Get(), Mirror::On));
  EXPECT_EQ(read(output.Get()).at(2, 20), kGreen);
  ASSERT_TRUE(vp->blit(input.Get(), 0, output.Get(), Mirror::Off));
  EXPECT_EQ(read(output.Get()).at(2, 20), kRed);
}

TEST_F(VideoProcessorTest, Nv12IsBt709FullRangeAndBgraKeepsItsColours) {
  auto vp = processor(32, 16, 32, 16);
  auto output = frame_texture(32, 16);
  // Luma 16 is black only in studio range; the chroma tells BT.709 from BT.601.
  auto nv12 = d3d11::testing::make_nv12(gpu_.device.Get(), 32, 16, 1,
                                        [](uint32_t, uint32_t x, uint32_t) { return x < 16 ? Yuv{16, 128, 128} : Yuv{81, 90, 240}; });
  ASSERT_TRUE(vp->blit(nv12.Get(), 0, output.Get(), Mirror::Off));
  Image image = read(output.Get());
  EXPECT_LE(channel_distance(image.at(2, 2), bgra(16, 16, 16)), 1u);
  // R = 81 + 1.5748 * 112 (clipped), G = 81 + 0.1873 * 38 - 0.4681 * 112, B = 81 - 1.8556 * 38;
  // BT.601 would give G = 14.
  EXPECT_LE(channel_distance(image.at(30, 2), bgra(255, 36, 10)), 1u);

  auto rgb = d3d11::testing::make_bgra(gpu_.device.Get(), 32, 16, 1, 1,
                                       [](uint32_t, uint32_t, uint32_t) { return bgra(16, 100, 235); });
  ASSERT_TRUE(vp->blit(rgb.Get(), 0, output.Get(), Mirror::Off));
  EXPECT_EQ(read(output.Get()).at(5, 5), bgra(16, 100, 235));
}

// The picture's colour decides how its values read: studio range stretches 16..235 over the
// whole of 0..255, and the matrix weighs the chroma differently.
TEST_F(VideoProcessorTest, Nv12IsReadInThePicturesRangeAndMatrix) {
  struct Case {
    YuvColour colour;
    uint32_t studio_black;  // luma 16
    uint32_t studio_white;  // luma 235
    uint32_t tinted;        // 128, 160, 96
  };
  const Case cases[] = {
      {{YuvRange::Full, YuvMatrix::Bt709}, bgra(16, 16, 16), bgra(235, 235, 235), bgra(78, 137, 187)},
      {{YuvRange::Studio, YuvMatrix::Bt709}, bgra(0, 0, 0), bgra(255, 255, 255), bgra(73, 141, 198)},
      {{YuvRange::Full, YuvMatrix::Bt601}, bgra(16, 16, 16), bgra(235, 235, 235), bgra(83, 140, 185)},
      {{YuvRange::Studio, YuvMatrix::Bt601}, bgra(0, 0, 0), bgra(255, 255, 255), bgra(79, 144, 195)},
  };
  auto vp = processor(48, 16, 48, 16);
  auto output = frame_texture(48, 16);
  auto nv12 = d3d11::testing::make_nv12(gpu_.device.Get(), 48, 16, 1, [](uint32_t, uint32_t x, uint32_t) {
    if (x < 16) return Yuv{16, 128, 128};
    if (x < 32) return Yuv{235, 128, 128};
    return Yuv{128, 160, 96};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.colour.range == YuvRange::Full ? "full" : "studio") << " range, BT."
                                      << (c.colour.matrix == YuvMatrix::Bt709 ? "709" : "601"));
    ASSERT_TRUE(vp->blit(nv12.Get(), 0, output.Get(), Mirror::Off, c.colour));
    const Image image = read(output.Get());
    EXPECT_LE(channel_distance(image.at(6, 8), c.studio_black), 1u) << std::hex << image.at(6, 8);
    EXPECT_LE(channel_distance(image.at(22, 8), c.studio_white), 1u) << std::hex << image.at(22, 8);
    EXPECT_LE(channel_distance(image.at(40, 8), c.tinted), 1u) << std::hex << image.at(40, 8);
  }
}

// --- Test pattern ---

uint32_t colour(float r, float g, float b) {
  auto byte = [](float v) { return static_cast<uint32_t>(std::lround(v * 255.0f)); };
  return bgra(byte(r), byte(g), byte(b));
}

TEST_F(TestPatternTest, TestPatternDrawsSixBarsAndAMovingBar) {
  const uint32_t bars[6] = {colour(0.93f, 0.92f, 0.88f), colour(1.0f, 0.77f, 0.39f), colour(0.44f, 0.82f, 0.73f),
                            colour(0.48f, 0.58f, 0.91f), colour(0.77f, 0.46f, 0.65f), colour(0.15f, 0.19f, 0.24f)};
  const uint32_t moving = colour(0.97f, 0.97f, 0.95f);
  auto texture = frame_texture();
  ASSERT_TRUE(draw_test_pattern(gpu_, texture.Get(), 100));
  const Image image = read(texture.Get());
  const uint32_t edges[7] = {0, 320, 640, 960, 1280, 1600, 1920};
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(image.at(edges[i], 1079), bars[i]) << "bar " << i;
    EXPECT_EQ(image.at(edges[i + 1] - 1, 0), bars[i]) << "bar " << i;
  }
  // Counter 100: x = 800, ten pixels wide.
  EXPECT_EQ(image.at(799, 500), bars[2]);
  EXPECT_EQ(image.at(800, 500), moving);
  EXPECT_EQ(image.at(809, 0), moving);
  EXPECT_EQ(image.at(810, 1079), bars[2]);
}

TEST_F(TestPatternTest, MovingBarWrapsAtTheRightEdgeAndIsCutThere) {
  auto texture = frame_texture();
  const uint32_t moving = colour(0.97f, 0.97f, 0.95f);
  const uint32_t last_bar = colour(0.15f, 0.19f, 0.24f);
  const uint32_t first_bar = colour(0.93f, 0.92f, 0.88f);

  ASSERT_TRUE(draw_test_pattern(gpu_, texture.Get(), 239));
  Image image = read(texture.Get());
  EXPECT_EQ(image.at(1911, 10), last_bar);
  EXPECT_EQ(image.at(1912, 10), moving);
  EXPECT_EQ(image.at(1919, 10), moving);
  EXPECT_EQ(image.at(0, 10), first_bar) << "cut, not split";

  ASSERT_TRUE(draw_test_pattern(gpu_, texture.Get(), 240));
  image = read(texture.Get());
  EXPECT_EQ(image.at(0, 10), moving);
  EXPECT_EQ(image.at(9, 10), moving);
  EXPECT_EQ(image.at(10, 10), first_bar);
  EXPECT_EQ(image.at(1915, 10), last_bar);

  ASSERT_TRUE(draw_test_pattern(gpu_, texture.Get(), std::numeric_limits<uint64_t>::max()));
  // (2^64 - 1) * 8 wraps to 2^64 - 8, and (2^64 - 8) mod 1920 = 248.
  image = read(texture.Get());
  EXPECT_EQ(image.at(247, 10), first_bar);
  EXPECT_EQ(image.at(248, 10), moving);
  EXPECT_EQ(image.at(257, 10), moving);
}

TEST_F(TestPatternTest, TestPatternBarsFollowTheTextureWidth) {
  auto texture = frame_texture(1000, 4);
  ASSERT_TRUE(draw_test_pattern(gpu_, texture.Get(), 50));  // the moving bar off to 400
  const Image image = read(texture.Get());
  const uint32_t second = colour(1.0f, 0.77f, 0.39f);
  const uint32_t third = colour(0.44f, 0.82f, 0.73f);
  EXPECT_NE(image.at(165, 0), second);
  EXPECT_EQ(image.at(166, 0), second);
  EXPECT_EQ(image.at(332, 0), second);
  EXPECT_EQ(image.at(333, 0), third);
}

}  // namespace
}  // namespace decode
