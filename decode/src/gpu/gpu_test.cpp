/*
 * Checks the GPU routines through the pictures they leave and the calls they make. It covers the
 * device and texture descriptions, the video processor's stretching, subresource choice, mirroring
 * and colour conversion, and the test pattern's bars. GpuTest creates a device for each test and
 * offers helpers that make frame textures and processors and read a texture back as an Image.
 * Pixels are compared exactly, or within a small per-channel distance where conversion rounds.
 * Fault cases force an HRESULT on one call, or make an interface query refuse or answer empty,
 * then check that the error carries that code.
 */
#include "decode/src/gpu/gpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/d3d11/faults.h"
#include "platform/d3d11/test_support.h"

namespace decode {
namespace {

using namespace d3d11;
using d3d11::testing::bgra;
using d3d11::testing::channel_distance;
using d3d11::testing::empty;
using d3d11::testing::FaultCase;
using d3d11::testing::forced;
using d3d11::testing::Image;
using d3d11::testing::refused;
using d3d11::testing::Yuv;
using stand_in::Call;
using stand_in::QueryAnswer;

// The two halves of the stretch and mirror pictures, in bgra's red, green, blue argument order.
constexpr uint32_t kRed = bgra(255, 0, 0);
constexpr uint32_t kGreen = bgra(0, 255, 0);

class GpuTest : public ::testing::Test {
 protected:
  // ASSERT cannot be used in a constructor, so a failed device is recorded with EXPECT and gpu_
  // stays empty.
  GpuTest() {
    auto made = create_device();
    EXPECT_TRUE(made) << made.error().text();
    if (made) gpu_ = *made;
  }

  // Returns an Image whose at(x, y) gives one BGRA pixel of the texture.
  Image read(ID3D11Texture2D* texture) { return d3d11::testing::read_bgra({gpu_.device, gpu_.context}, texture); }

  // Defaults to the 1920 x 1080 frame size. A creation failure is recorded and nullptr is
  // returned.
  ComPtr<ID3D11Texture2D> frame_texture(uint32_t width = 1920, uint32_t height = 1080) {
    auto texture = create_bgra_texture(gpu_.device.Get(), width, height, Sharing::Unshared);
    EXPECT_TRUE(texture);
    return texture ? *texture : nullptr;
  }

  // The output defaults to the frame size, and every processor the tests make runs at 30 fps.
  std::unique_ptr<VideoProcessor> processor(uint32_t in_width, uint32_t in_height, uint32_t out_width = 1920,
                                            uint32_t out_height = 1080) {
    auto made = VideoProcessor::create(gpu_, in_width, in_height, out_width, out_height, 30);
    EXPECT_TRUE(made) << made.error().text();
    return made ? std::move(*made) : nullptr;
  }

  // Declared before gpu_, so it exists before the constructor body calls create_device.
  stand_in::ScopedFaults faults_;
  GpuDevice gpu_;
};

// --- Device and textures ---

TEST_F(GpuTest, CreatedDeviceHasMultithreadProtectionOn) {
  ComPtr<ID3D10Multithread> multithread;
  // As succeeds only when the context answers the ID3D10Multithread query; the flag read back is
  // the one create_device set.
  ASSERT_EQ(gpu_.context.As(&multithread), S_OK);
  EXPECT_EQ(multithread->GetMultithreadProtected(), TRUE);
}

// Each case arranges a single fault. The error's platform code must be the forced or answered
// code, and its chain must hold only that one text.
TEST(GpuDevice, CreationFailuresCarryTheHresult) {
  const FaultCase cases[] = {
      forced("no device", Call::D3D11CreateDevice, DXGI_ERROR_UNSUPPORTED),
      refused("no multithread interface", Iid::ID3D10Multithread),
      empty("empty multithread answer", Iid::ID3D10Multithread),
  };
  for (const FaultCase& c : cases) {
    stand_in::ScopedFaults faults;
    c.arrange(faults);
    auto gpu = create_device();
    ASSERT_FALSE(gpu) << c.what;
    EXPECT_EQ(gpu.error().platform_code(), c.want) << c.what;
    EXPECT_EQ(gpu.error().texts().size(), 1u) << "the call's failure alone: " << gpu.error().chain();
  }
}

// One loop checks the whole description for both sharing choices. MiscFlags is the only field that
// differs, and it is compared as a raw value.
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
  // Forcing CreateTexture2D to fail checks that the HRESULT and its message reach the caller.
  faults_.force(Call::CreateTexture2D, E_OUTOFMEMORY);
  auto failed = create_bgra_texture(gpu_.device.Get(), 16, 16, Sharing::Unshared);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().platform_code(), E_OUTOFMEMORY);
  EXPECT_EQ(failed.error().text(), "out of memory");
}

// --- Video processor ---

struct StretchCase {
  uint32_t width;
  uint32_t height;
};
// Lets gtest print the parameter as WIDTHxHEIGHT in failure messages.
void PrintTo(const StretchCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class VideoProcessorStretch : public GpuTest, public ::testing::WithParamInterface<StretchCase> {};

// The decoder's surface may be taller than the stream (rows padded to a multiple of 16):
// only the stream's own rows reach the frame.
TEST_P(VideoProcessorStretch, FillsTheWholeFrameFromTheStreamRowsOnly) {
  const StretchCase c = GetParam();
  // Rounds the height up to a multiple of 16 and adds one more block of 16: 720 gives 736, 1080
  // gives 1104 and 2160 gives 2176, so every case has padding rows.
  const uint32_t surface_height = (c.height + 15) / 16 * 16 + 16;
  auto input = d3d11::testing::make_nv12(gpu_.device.Get(), c.width, surface_height, 1, [&](uint32_t, uint32_t x, uint32_t y) {
    if (y >= c.height) return Yuv{255, 255, 255};  // padding nobody should see
    // Each half reads as red or green. The columns checked at 940 and 980 sit either side of the
    // middle column 960, with a margin for filtering.
    return x < c.width / 2 ? Yuv{54, 99, 255} : Yuv{182, 30, 12};
  });
  auto vp = processor(c.width, c.height);
  auto output = frame_texture();
  ASSERT_TRUE(vp->blit(input.Get(), 0, output.Get(), Mirror::Off));
  const Image image = read(output.Get());
  // Top, middle and bottom rows; any padding stretched into the frame would show at the bottom
  // first.
  for (uint32_t y : {0u, 540u, 1079u}) {
    EXPECT_LE(channel_distance(image.at(0, y), kRed), 2u) << y;
    EXPECT_LE(channel_distance(image.at(940, y), kRed), 2u) << y;
    EXPECT_LE(channel_distance(image.at(980, y), kGreen), 2u) << y;
    EXPECT_LE(channel_distance(image.at(1919, y), kGreen), 2u) << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VideoProcessorStretch,
                         ::testing::Values(StretchCase{1280, 720}, StretchCase{3840, 2160}, StretchCase{1920, 1080}));

TEST_F(GpuTest, BlitReadsTheSubresourceOfATextureArray) {
  // Eight slices, where slice s has luma 20 * s and neutral chroma, so the slice that was read
  // shows as its grey level.
  auto nv12 = d3d11::testing::make_nv12(gpu_.device.Get(), 64, 32, 8, [](uint32_t slice, uint32_t, uint32_t) {
    return Yuv{static_cast<uint8_t>(20 * slice), 128, 128};
  });
  auto output = frame_texture(64, 32);
  auto vp = processor(64, 32, 64, 32);
  // Slice 5 has luma 100, which full-range BT.709 turns into grey 100.
  ASSERT_TRUE(vp->blit(nv12.Get(), 5, output.Get(), Mirror::Off));
  EXPECT_LE(channel_distance(read(output.Get()).at(10, 10), bgra(100, 100, 100)), 1u);

  // With mip levels, the index counts mips first: 4 of 3 mips is mip 1 of slice 1.
  auto mipped = d3d11::testing::make_bgra(gpu_.device.Get(), 64, 32, 3, 2, [](uint32_t sub, uint32_t, uint32_t) {
    // Subresource sub is filled with red 40 * sub, so index 4 gives 160.
    return bgra(40 * sub, 0, 0);
  });
  ASSERT_TRUE(vp->blit(mipped.Get(), 4, output.Get(), Mirror::Off));
  EXPECT_EQ(read(output.Get()).at(10, 10), bgra(160, 0, 0));

  // Index 8 with one mip is slice 8, one past the last of eight, so the input view is refused.
  auto failed = vp->blit(nv12.Get(), 8, output.Get(), Mirror::Off);
  ASSERT_FALSE(failed) << "no slice 8";
  EXPECT_EQ(failed.error().platform_code(), E_INVALIDARG);
}

TEST_F(GpuTest, MirrorFlipsLeftToRightOnlyAndNeedsThePlatformSupport) {
  auto input = d3d11::testing::make_bgra(gpu_.device.Get(), 64, 32, 1, 1, [](uint32_t, uint32_t x, uint32_t y) {
    if (y < 8) return bgra(0, 0, 255);
    return x < 32 ? kRed : kGreen;
  });
  auto output = frame_texture(64, 32);
  struct Case {
    Mirror mirror;
    QueryAnswer newer_context;
    uint32_t left;
  };
  // left is the colour expected on the left half. It is green only when mirroring is asked for and
  // the newer context is answered normally.
  const Case cases[] = {
      {Mirror::Off, QueryAnswer::Normal, kRed},
      {Mirror::On, QueryAnswer::Normal, kGreen},
      {Mirror::On, QueryAnswer::Refuse, kRed},  // no mirror support: drawn as is, no error
      {Mirror::On, QueryAnswer::Empty, kRed},
  };
  for (const Case& c : cases) {
    // The answer is set before the processor is made; each blit queries the newer context again.
    faults_.answer(Iid::ID3D11VideoContext1, c.newer_context);
    auto vp = processor(64, 32, 64, 32);
    ASSERT_TRUE(vp->blit(input.Get(), 0, output.Get(), c.mirror));
    const Image image = read(output.Get());
    EXPECT_EQ(image.at(2, 20), c.left);
    EXPECT_EQ(image.at(61, 20), c.left == kRed ? kGreen : kRed);
    EXPECT_EQ(image.at(2, 2), bgra(0, 0, 255)) << "top stays on top";
  }
  // The same processor mirrors and then stops mirroring, following each call.
  faults_.answer(Iid::ID3D11VideoContext1, QueryAnswer::Normal);
  auto vp = processor(64, 32, 64, 32);
  ASSERT_TRUE(vp->blit(input.Get(), 0, output.Get(), Mirror::On));
  EXPECT_EQ(read(output.Get()).at(2, 20), kGreen);
  // The same processor mirrors and then stops, showing that no mirror state is kept between blits.
  ASSERT_TRUE(vp->blit(input.Get(), 0, output.Get(), Mirror::Off));
  EXPECT_EQ(read(output.Get()).at(2, 20), kRed);
}

TEST_F(GpuTest, Nv12IsBt709FullRangeAndBgraKeepsItsColours) {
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
  // A BGRA input comes out bit for bit, hence EXPECT_EQ rather than a distance.
  ASSERT_TRUE(vp->blit(rgb.Get(), 0, output.Get(), Mirror::Off));
  EXPECT_EQ(read(output.Get()).at(5, 5), bgra(16, 100, 235));
}

// The picture's colour decides how its values read: studio range stretches 16..235 over the
// whole of 0..255, and the matrix weighs the chroma differently.
TEST_F(GpuTest, Nv12IsReadInThePicturesRangeAndMatrix) {
  struct Case {
    YuvColour colour;
    uint32_t studio_black;  // luma 16
    uint32_t studio_white;  // luma 235
    uint32_t tinted;        // 128, 160, 96
  };
  // Full range keeps luma 16 and 235 as they are, while studio range stretches them to 0 and 255.
  // The tinted value shows the effect of both the matrix and the range.
  const Case cases[] = {
      {{YuvRange::Full, YuvMatrix::Bt709}, bgra(16, 16, 16), bgra(235, 235, 235), bgra(78, 137, 187)},
      {{YuvRange::Studio, YuvMatrix::Bt709}, bgra(0, 0, 0), bgra(255, 255, 255), bgra(73, 141, 198)},
      {{YuvRange::Full, YuvMatrix::Bt601}, bgra(16, 16, 16), bgra(235, 235, 235), bgra(83, 140, 185)},
      {{YuvRange::Studio, YuvMatrix::Bt601}, bgra(0, 0, 0), bgra(255, 255, 255), bgra(79, 144, 195)},
  };
  // Three 16-pixel stripes, one for each expected field of Case. Each blit rewrites the whole
  // output, so no case sees another's picture.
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
    // Samples the middle of each stripe, at columns 6, 22 and 40, away from the stripe edges.
    EXPECT_LE(channel_distance(image.at(6, 8), c.studio_black), 1u) << std::hex << image.at(6, 8);
    EXPECT_LE(channel_distance(image.at(22, 8), c.studio_white), 1u) << std::hex << image.at(22, 8);
    EXPECT_LE(channel_distance(image.at(40, 8), c.tinted), 1u) << std::hex << image.at(40, 8);
  }
}

// A failed view creation returns before the flush, while a forced Blt failure and a successful
// blit are each flushed once.
TEST_F(GpuTest, BlitFlushesAfterTheBltButNotAfterAFailedView) {
  auto vp = processor(16, 16, 16, 16);
  auto input = d3d11::testing::make_bgra(gpu_.device.Get(), 16, 16, 1, 1, [](uint32_t, uint32_t, uint32_t) { return kRed; });
  auto output = frame_texture(16, 16);
  struct Case {
    Call call;
    HRESULT result;
    uint64_t flushes;
  };
  const Case cases[] = {
      {Call::CreateVideoProcessorInputView, E_OUTOFMEMORY, 0},
      {Call::CreateVideoProcessorOutputView, E_INVALIDARG, 0},
      {Call::VideoProcessorBlt, DXGI_ERROR_DEVICE_REMOVED, 1},
  };
  for (const Case& c : cases) {
    stand_in::reset();
    stand_in::force_result(c.call, c.result);
    auto result = vp->blit(input.Get(), 0, output.Get(), Mirror::Off);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().platform_code(), c.result);
    EXPECT_EQ(stand_in::call_count(Call::Flush), c.flushes);
  }
  stand_in::reset();
  ASSERT_TRUE(vp->blit(input.Get(), 0, output.Get(), Mirror::Off));
  EXPECT_EQ(stand_in::call_count(Call::Flush), 1u);
}

TEST(VideoProcessorCreate, FailuresCarryTheHresult) {
  auto gpu = create_device();
  ASSERT_TRUE(gpu);
  const FaultCase cases[] = {
      refused("video device", Iid::ID3D11VideoDevice),
      empty("empty video device", Iid::ID3D11VideoDevice),
      refused("video context", Iid::ID3D11VideoContext),
      empty("empty video context", Iid::ID3D11VideoContext),
      forced("enumerator", Call::CreateVideoProcessorEnumerator, E_OUTOFMEMORY),
      forced("processor", Call::CreateVideoProcessor, DXGI_ERROR_UNSUPPORTED),
  };
  for (const FaultCase& c : cases) {
    stand_in::ScopedFaults faults;
    c.arrange(faults);
    auto vp = VideoProcessor::create(*gpu, 1280, 720, 1920, 1080, 30);
    ASSERT_FALSE(vp) << c.what;
    EXPECT_EQ(vp.error().platform_code(), c.want) << c.what;
  }
  // A zero input width is also an error value, carrying E_INVALIDARG.
  auto zero = VideoProcessor::create(*gpu, 0, 720, 1920, 1080, 30);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().platform_code(), E_INVALIDARG);
}

// --- Test pattern ---

uint32_t colour(float r, float g, float b) {
  // Rounds v * 255 to the 8-bit value the texture stores, so the expected colours match the
  // pattern's float colours exactly.
  auto byte = [](float v) { return static_cast<uint32_t>(std::lround(v * 255.0f)); };
  return bgra(byte(r), byte(g), byte(b));
}

TEST_F(GpuTest, TestPatternDrawsSixBarsAndAMovingBarWithSevenClears) {
  const uint32_t bars[6] = {colour(0.93f, 0.92f, 0.88f), colour(1.0f, 0.77f, 0.39f), colour(0.44f, 0.82f, 0.73f),
                            colour(0.48f, 0.58f, 0.91f), colour(0.77f, 0.46f, 0.65f), colour(0.15f, 0.19f, 0.24f)};
  const uint32_t moving = colour(0.97f, 0.97f, 0.95f);
  auto texture = frame_texture();
  ASSERT_TRUE(draw_test_pattern(gpu_, texture.Get(), 100));
  EXPECT_EQ(stand_in::call_count(Call::ClearView), 7u);
  EXPECT_EQ(stand_in::call_count(Call::Flush), 0u) << "the caller flushes";
  const Image image = read(texture.Get());
  // Bar edges for width 1920 are multiples of 320. Each bar is checked at its first column on the
  // bottom row and its last column on the top row.
  const uint32_t edges[7] = {0, 320, 640, 960, 1280, 1600, 1920};
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(image.at(edges[i], 1079), bars[i]) << "bar " << i;
    EXPECT_EQ(image.at(edges[i + 1] - 1, 0), bars[i]) << "bar " << i;
  }
  // Counter 100: x = 800, ten pixels wide.
  EXPECT_EQ(image.at(799, 500), bars[2]);
  // 800 lies in the third bar, which spans 640 to 959, so the columns on either side of the moving
  // bar show bars[2].
  EXPECT_EQ(image.at(800, 500), moving);
  EXPECT_EQ(image.at(809, 0), moving);
  EXPECT_EQ(image.at(810, 1079), bars[2]);
}

TEST_F(GpuTest, MovingBarWrapsAtTheRightEdgeAndIsCutThere) {
  auto texture = frame_texture();
  const uint32_t moving = colour(0.97f, 0.97f, 0.95f);
  const uint32_t last_bar = colour(0.15f, 0.19f, 0.24f);
  const uint32_t first_bar = colour(0.93f, 0.92f, 0.88f);

  // 239 * 8 = 1912, so the bar starts 8 pixels from the right edge and is cut at 1920; column 0
  // keeps the first bar.
  ASSERT_TRUE(draw_test_pattern(gpu_, texture.Get(), 239));
  Image image = read(texture.Get());
  EXPECT_EQ(image.at(1911, 10), last_bar);
  EXPECT_EQ(image.at(1912, 10), moving);
  EXPECT_EQ(image.at(1919, 10), moving);
  EXPECT_EQ(image.at(0, 10), first_bar) << "cut, not split";

  // 240 * 8 = 1920, which wraps to x 0, so the bar fills columns 0 to 9.
  ASSERT_TRUE(draw_test_pattern(gpu_, texture.Get(), 240));
  image = read(texture.Get());
  EXPECT_EQ(image.at(0, 10), moving);
  EXPECT_EQ(image.at(9, 10), moving);
  EXPECT_EQ(image.at(10, 10), first_bar);
  EXPECT_EQ(image.at(1915, 10), last_bar);

  // The largest counter checks that the 64-bit product wraps before the modulo.
  ASSERT_TRUE(draw_test_pattern(gpu_, texture.Get(), std::numeric_limits<uint64_t>::max()));
  // (2^64 - 1) * 8 wraps to 2^64 - 8, and (2^64 - 8) mod 1920 = 248.
  image = read(texture.Get());
  EXPECT_EQ(image.at(247, 10), first_bar);
  EXPECT_EQ(image.at(248, 10), moving);
  EXPECT_EQ(image.at(257, 10), moving);
}

// Width 1000: bar 1 spans 1000 / 6 = 166 up to 2000 / 6 = 333, so columns 165 and 333 fall outside
// it.
TEST_F(GpuTest, TestPatternBarsFollowTheTextureWidth) {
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

TEST_F(GpuTest, TestPatternFailuresCarryTheHresult) {
  auto texture = frame_texture(64, 8);
  const FaultCase cases[] = {
      forced("view", Call::CreateRenderTargetView, E_OUTOFMEMORY),
      refused("context1", Iid::ID3D11DeviceContext1),
      empty("empty context1", Iid::ID3D11DeviceContext1),
  };
  for (const FaultCase& c : cases) {
    stand_in::ScopedFaults faults;
    c.arrange(faults);
    auto drawn = draw_test_pattern(gpu_, texture.Get(), 0);
    ASSERT_FALSE(drawn) << c.what;
    EXPECT_EQ(drawn.error().platform_code(), c.want) << c.what;
    // A missing view or a missing newer context stops the pattern before any ClearView runs.
    EXPECT_EQ(stand_in::call_count(Call::ClearView), 0u) << c.what;
  }
}

}  // namespace
}  // namespace decode
