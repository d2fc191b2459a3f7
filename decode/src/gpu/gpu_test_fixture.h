// The device and the helpers of the GPU routines' tests, on either platform.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "decode/src/gpu/gpu.h"
#include "platform/d3d11/test_support.h"

namespace decode {

using namespace d3d11;
using d3d11::testing::bgra;
using d3d11::testing::channel_distance;
using d3d11::testing::Image;

constexpr uint32_t kRed = bgra(255, 0, 0);
constexpr uint32_t kGreen = bgra(0, 255, 0);

class GpuTest : public ::testing::Test {
 protected:
  // `ASSERT_TRUE` ends `SetUp` on failure, and gtest then skips the test body, so helpers never
  // run without a device. The streamed error text is evaluated only on failure.
  void SetUp() override {
    auto made = create_device();
    ASSERT_TRUE(made) << made.error().text();
    gpu_ = *made;
  }

  Image read(ID3D11Texture2D* texture) { return d3d11::testing::read_bgra({gpu_.device, gpu_.context}, texture); }

  // On failure this records a non-fatal failure and returns null, so the test continues and must
  // cope with the null.
  ComPtr<ID3D11Texture2D> frame_texture(uint32_t width = 1920, uint32_t height = 1080) {
    auto texture = create_bgra_texture(gpu_.device.Get(), width, height, Sharing::Unshared);
    EXPECT_TRUE(texture);
    return texture ? *texture : nullptr;
  }

  // The output size defaults to 1920 x 1080 at a rate of 30. Failure records a non-fatal failure
  // and returns null.
  std::unique_ptr<VideoProcessor> processor(uint32_t in_width, uint32_t in_height, uint32_t out_width = 1920,
                                            uint32_t out_height = 1080) {
    auto made = VideoProcessor::create(gpu_, in_width, in_height, out_width, out_height, 30);
    EXPECT_TRUE(made) << made.error().text();
    return made ? std::move(*made) : nullptr;
  }

  // Set once in `SetUp`; every helper draws its device and context from it.
  GpuDevice gpu_;
};

}  // namespace decode
