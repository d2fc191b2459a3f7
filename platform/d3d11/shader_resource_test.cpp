// Shader resource views and what a draw through one samples.
#include <gtest/gtest.h>

#include <cstring>

#include "base/diag.h"
#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/faults.h"
#include "platform/d3d11/test_support.h"

namespace d3d11 {
namespace {

using testing::bgra;

class ShaderResourceTest : public ::testing::Test {
 protected:
  // `faults_` is built before the device and destroyed after it.
  ShaderResourceTest() : gpu_(testing::make_device()) {}

  // Each pixel holds its coordinates and its mip level, so a read shows where it came from.
  ComPtr<ID3D11Texture2D> picture(uint32_t width, uint32_t height, uint32_t mips) {
    // Each pixel stores x, y and the subresource index times 100. For example, level 1 of a
    // two-level texture holds `bgra(x, y, 100)`.
    return testing::make_bgra(gpu_.device.Get(), width, height, mips, 1,
                              [](uint32_t sub, uint32_t x, uint32_t y) { return bgra(x, y, sub * 100); });
  }

  stand_in::ScopedFaults faults_;
  testing::Device gpu_;
};

TEST_F(ShaderResourceTest, ViewWithoutDescriptionSamplesTheWholeTopLevel) {
  // Two levels: level 0 is 40x20 and level 1 is 20x10.
  auto texture = picture(40, 20, 2);
  ComPtr<ID3D11ShaderResourceView> view;
  ASSERT_EQ(gpu_.device->CreateShaderResourceView(texture.Get(), nullptr, view.GetAddressOf()), S_OK);
  D3D11_SHADER_RESOURCE_VIEW_DESC desc{};
  view->GetDesc(&desc);
  EXPECT_EQ(desc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(desc.ViewDimension, D3D11_SRV_DIMENSION_TEXTURE2D);
  EXPECT_EQ(desc.Texture2D.MostDetailedMip, 0u);
  // A view made without a description covers every level from the top one.
  EXPECT_EQ(desc.Texture2D.MipLevels, 2u);
  ComPtr<ID3D11Resource> resource;
  view->GetResource(resource.GetAddressOf());
  EXPECT_EQ(static_cast<ID3D11Resource*>(texture.Get()), resource.Get());

  stand_in::Texels texels;
  ASSERT_EQ(stand_in::sampled_texels(view.Get(), &texels), S_OK);
  EXPECT_EQ(texels.width, 40u);
  EXPECT_EQ(texels.height, 20u);
  // Rows may be padded, so the reads below step by `row_pitch` rather than by width times 4.
  ASSERT_GE(texels.row_pitch, 40u * 4);
  auto at = [&](uint32_t x, uint32_t y) {
    uint32_t v;
    // The row offset is widened to size_t before multiplying by the pitch.
    std::memcpy(&v, texels.data + static_cast<size_t>(y) * texels.row_pitch + x * 4, 4);
    return v;
  };
  // The last pixel of the top level shows the sampled plane spans the full 40x20.
  EXPECT_EQ(at(39, 19), bgra(39, 19, 0));
  EXPECT_EQ(at(7, 3), bgra(7, 3, 0));

  // A view of the second level samples that level.
  D3D11_SHADER_RESOURCE_VIEW_DESC lower{};
  lower.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  // MostDetailedMip 1 and MipLevels 1: only the second level.
  lower.Texture2D = {1, 1};
  ComPtr<ID3D11ShaderResourceView> mip_view;
  ASSERT_EQ(gpu_.device->CreateShaderResourceView(texture.Get(), &lower, mip_view.GetAddressOf()), S_OK);
  ASSERT_EQ(stand_in::sampled_texels(mip_view.Get(), &texels), S_OK);
  EXPECT_EQ(texels.width, 20u);
  // Halved from 40x20.
  EXPECT_EQ(texels.height, 10u);
}

TEST_F(ShaderResourceTest, RefusesWhatCannotBeSampled) {
  auto texture = picture(8, 8, 1);
  ComPtr<ID3D11ShaderResourceView> view;
  D3D11_SHADER_RESOURCE_VIEW_DESC bad_mip{};
  bad_mip.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  // A one-level texture has no level 1, so this view is refused.
  bad_mip.Texture2D = {1, 1};
  EXPECT_EQ(gpu_.device->CreateShaderResourceView(texture.Get(), &bad_mip, view.GetAddressOf()), E_INVALIDARG);
  D3D11_SHADER_RESOURCE_VIEW_DESC bad_format{};
  bad_format.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  bad_format.Format = DXGI_FORMAT_NV12;
  bad_format.Texture2D.MipLevels = 1;
  EXPECT_EQ(gpu_.device->CreateShaderResourceView(texture.Get(), &bad_format, view.GetAddressOf()), E_INVALIDARG);
  // The refused creations leave no view behind.
  EXPECT_EQ(view.Get(), nullptr);

  auto nv12 = testing::make_nv12(gpu_.device.Get(), 8, 8, 1, [](uint32_t, uint32_t, uint32_t) {
    return testing::Yuv{16, 128, 128};
  });
  // An NV12 texture given no view description is refused.
  EXPECT_EQ(gpu_.device->CreateShaderResourceView(nv12.Get(), nullptr, view.GetAddressOf()), E_INVALIDARG);

  D3D11_TEXTURE2D_DESC target_only{};
  target_only.Width = 8;
  target_only.Height = 8;
  target_only.MipLevels = 1;
  target_only.ArraySize = 1;
  target_only.SampleDesc.Count = 1;
  target_only.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  target_only.BindFlags = D3D11_BIND_RENDER_TARGET;
  ComPtr<ID3D11Texture2D> unbound;
  ASSERT_EQ(gpu_.device->CreateTexture2D(&target_only, nullptr, unbound.GetAddressOf()), S_OK);
  // A texture bound only as a render target has no shader-resource binding, so it cannot be
  // viewed.
  EXPECT_EQ(gpu_.device->CreateShaderResourceView(unbound.Get(), nullptr, view.GetAddressOf()), E_INVALIDARG);

  // A forced result makes the next creation fail even with arguments that would succeed.
  faults_.force(stand_in::Call::CreateShaderResourceView, E_OUTOFMEMORY);
  EXPECT_EQ(gpu_.device->CreateShaderResourceView(texture.Get(), nullptr, view.GetAddressOf()), E_OUTOFMEMORY);
  // Five creations were counted: the four refused ones and the forced one.
  EXPECT_EQ(stand_in::call_count(stand_in::Call::CreateShaderResourceView), 5u);

  stand_in::Texels texels;
  // A null view cannot be sampled.
  EXPECT_EQ(stand_in::sampled_texels(nullptr, &texels), E_INVALIDARG);
}

// As a draw on the platform, sampling a keyed texture needs its mutex; a reader that opened
// the texture for reading may still view it.
TEST_F(ShaderResourceTest, SharedTextureIsSampledOnlyWhileItsMutexIsHeld) {
  testing::ScopedSharedNamespace space;
  constexpr char16_t kName[] = u"Global\\Tovra.Sampled.v1";
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = 16;
  desc.Height = 9;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.SampleDesc.Count = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
  ComPtr<ID3D11Texture2D> shared;
  ASSERT_EQ(gpu_.device->CreateTexture2D(&desc, nullptr, shared.GetAddressOf()), S_OK);
  ComPtr<IDXGIResource1> resource;
  ASSERT_EQ(shared.As(&resource), S_OK);
  HANDLE handle = nullptr;
  ASSERT_EQ(resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, kName,
                                         &handle),
            S_OK);

  // A second device plays the reader and opens the texture with read access only.
  testing::Device reader = testing::make_device();
  ComPtr<ID3D11Device1> reader1;
  ASSERT_EQ(reader.device.As(&reader1), S_OK);
  ComPtr<ID3D11Texture2D> opened;
  ASSERT_EQ(reader1->OpenSharedResourceByName(kName, DXGI_SHARED_RESOURCE_READ, com::iid_of<d3d11::ID3D11Texture2D>(),
                                           reinterpret_cast<void**>(opened.GetAddressOf())), S_OK);
  ComPtr<ID3D11ShaderResourceView> view;
  // Read-only access still allows a shader resource view.
  ASSERT_EQ(reader.device->CreateShaderResourceView(opened.Get(), nullptr, view.GetAddressOf()), S_OK);

  stand_in::Texels texels;
  {
    base::DiagnosticCapture capture;
    // Sampling counts as a draw. Without the keyed mutex it is dropped, with a diagnostic line, as
    // the platform drops it.
    EXPECT_EQ(stand_in::sampled_texels(view.Get(), &texels), DXGI_ERROR_INVALID_CALL);
    EXPECT_TRUE(capture.contains("draw dropped: keyed mutex not acquired"));
  }
  // The dropped draw yields no texels.
  EXPECT_EQ(texels.data, nullptr);
  // Each dropped command is counted under DroppedCommand.
  EXPECT_EQ(stand_in::call_count(stand_in::Call::DroppedCommand), 1u);

  ComPtr<IDXGIKeyedMutex> mutex;
  ASSERT_EQ(opened.As(&mutex), S_OK);
  // A zero timeout tries the mutex once; nobody holds it, so it succeeds.
  ASSERT_EQ(mutex->AcquireSync(0, 0), S_OK);
  ASSERT_EQ(stand_in::sampled_texels(view.Get(), &texels), S_OK);
  EXPECT_EQ(texels.width, 16u);
  EXPECT_EQ(texels.height, 9u);
  EXPECT_EQ(mutex->ReleaseSync(0), S_OK);
  // Closing the publisher's handle removes its reference to the name.
  EXPECT_EQ(CloseHandle(handle), TRUE);
}

}  // namespace
}  // namespace d3d11
