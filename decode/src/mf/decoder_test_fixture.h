// The decoder tests' device and Media Foundation, on either platform.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "decode/src/mf/decoder.h"
#include "decode/src/mf/hresult.h"
#include "decode/src/mf/media_foundation_guard.h"

namespace decode {

inline std::string hr_text(mf::HRESULT hr) { return hresult_error(hr).text(); }

inline mf::ComPtr<d3d11::ID3D11Device> make_device() {
  mf::ComPtr<d3d11::ID3D11Device> device;
  const d3d11::D3D_FEATURE_LEVEL levels[] = {d3d11::D3D_FEATURE_LEVEL_11_1, d3d11::D3D_FEATURE_LEVEL_11_0};
  d3d11::D3D11CreateDevice(nullptr, d3d11::D3D_DRIVER_TYPE_HARDWARE, nullptr,
                           d3d11::D3D11_CREATE_DEVICE_BGRA_SUPPORT | d3d11::D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels,
                           2, d3d11::D3D11_SDK_VERSION, device.ReleaseAndGetAddressOf(), nullptr, nullptr);
  return device;
}

// One device for every test of the program, never released: under Wine making one costs a third
// of a second, and a device outlives what the tests make on it.
inline mf::ComPtr<d3d11::ID3D11Device> shared_device() {
  static d3d11::ID3D11Device* const device = make_device().Detach();
  return mf::ComPtr<d3d11::ID3D11Device>(device);
}

// Every test thread holds Media Foundation, as the video worker does.
class MediaFoundationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guard_) << guard_.error().text();
    device_ = shared_device();
    ASSERT_TRUE(device_);
  }

  // First, so it is dropped after every Media Foundation object of the test.
  base::Result<MediaFoundationGuard> guard_ = MediaFoundationGuard::start();
  mf::ComPtr<d3d11::ID3D11Device> device_;
};

}  // namespace decode
