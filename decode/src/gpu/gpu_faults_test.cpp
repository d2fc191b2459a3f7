// The GPU routines' failures and call counts, through the CPU stand-in's fault injection.
#include <gtest/gtest.h>

#include "decode/src/gpu/gpu_test_fixture.h"
#include "platform/d3d11/faults.h"

namespace decode {
namespace {

using d3d11::testing::empty;
using d3d11::testing::FaultCase;
using d3d11::testing::forced;
using d3d11::testing::refused;
using stand_in::Call;
using stand_in::QueryAnswer;

class GpuFaultTest : public GpuTest {
 protected:
  // Each test forces results and sets interface answers through this member.
  stand_in::ScopedFaults faults_;
};

// A fresh ScopedFaults on every pass of the loop, so each case runs with only its own fault.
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
    // Exactly one text: create_device returns the failing call's error as it is, without wrapping
    // it in more context.
    EXPECT_EQ(gpu.error().texts().size(), 1u) << "the call's failure alone: " << gpu.error().chain();
  }
}


TEST_F(GpuFaultTest, BgraTextureFailureCarriesTheHresult) {
  faults_.force(Call::CreateTexture2D, E_OUTOFMEMORY);
  auto failed = create_bgra_texture(gpu_.device.Get(), 16, 16, Sharing::Unshared);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().platform_code(), E_OUTOFMEMORY);
  // Both the code and the system message for E_OUTOFMEMORY pass through to the caller unchanged.
  EXPECT_EQ(failed.error().text(), "out of memory");
}

// Without the newer video context (ID3D11VideoContext1) there is no mirroring: the picture is
// drawn as is, without an error.
TEST_F(GpuFaultTest, MirrorWithoutThePlatformSupportDrawsAsIs) {
  auto input = d3d11::testing::make_bgra(gpu_.device.Get(), 64, 32, 1, 1, [](uint32_t, uint32_t x, uint32_t y) {
    if (y < 8) return bgra(0, 0, 255);
    return x < 32 ? kRed : kGreen;
  });
  auto output = frame_texture(64, 32);
  for (QueryAnswer newer_context : {QueryAnswer::Refuse, QueryAnswer::Empty}) {
    // Whether the query for the newer context is refused or answered empty, the picture stays
    // unmirrored: red left, green right.
    faults_.answer(Iid::ID3D11VideoContext1, newer_context);
    auto vp = processor(64, 32, 64, 32);
    ASSERT_TRUE(vp->blit(input.Get(), 0, output.Get(), Mirror::On));
    const Image image = read(output.Get());
    EXPECT_EQ(image.at(2, 20), kRed);
    EXPECT_EQ(image.at(61, 20), kGreen);
    EXPECT_EQ(image.at(2, 2), bgra(0, 0, 255)) << "top stays on top";
  }
}

// The flush count shows where a blit stopped. A failed view creation returns before the flush,
// while a failed Blt is still flushed once.
TEST_F(GpuFaultTest, BlitFlushesAfterTheBltButNotAfterAFailedView) {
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
    // Counts are reset before each case, so the flush count belongs to that case's blit alone.
    stand_in::reset();
    stand_in::force_result(c.call, c.result);
    auto result = vp->blit(input.Get(), 0, output.Get(), Mirror::Off);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().platform_code(), c.result);
    EXPECT_EQ(stand_in::call_count(Call::Flush), c.flushes);
  }
  // With no fault forced, a successful blit flushes exactly once.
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


// Counter 100 puts the moving bar well inside the default 1920-wide frame. The seven clears are
// six bars plus the moving bar.
TEST_F(GpuFaultTest, TestPatternClearsSevenTimesAndLeavesTheFlushToTheCaller) {
  auto texture = frame_texture();
  ASSERT_TRUE(draw_test_pattern(gpu_, texture.Get(), 100));
  EXPECT_EQ(stand_in::call_count(Call::ClearView), 7u);
  EXPECT_EQ(stand_in::call_count(Call::Flush), 0u) << "the caller flushes";
}

TEST_F(GpuFaultTest, TestPatternFailuresCarryTheHresult) {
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
    // Every one of these failures comes before the first ClearView, so nothing of the pattern is
    // drawn.
    EXPECT_EQ(stand_in::call_count(Call::ClearView), 0u) << c.what;
  }
}

}  // namespace
}  // namespace decode
