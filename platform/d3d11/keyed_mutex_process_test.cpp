// The keyed mutex of a named texture between two processes: a forked reader opens the
// texture by name and holds its mutex until told to let go, or is killed holding it.
#include <gtest/gtest.h>

#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/test_support.h"

namespace d3d11 {
namespace {

constexpr char16_t kName[] = u"Global\\Tovra.Test.Mutex";
constexpr float kBlue[4] = {0.0f, 0.0f, 1.0f, 1.0f};

class KeyedMutexProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu_ = testing::make_device();
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = 16;
    desc.Height = 16;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.SampleDesc.Count = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    // The keyed mutex and the NT-handle flag make a texture that `CreateSharedHandle` can publish
    // and that answers `IDXGIKeyedMutex`.
    desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
    ASSERT_EQ(gpu_.device->CreateTexture2D(&desc, nullptr, texture_.GetAddressOf()), S_OK);
    ComPtr<IDXGIResource1> resource;
    ASSERT_EQ(texture_.As(&resource), S_OK);
    // Publishing under `kName` lets the forked reader open the texture by name. The handle is this
    // process's reference to the name until it is closed.
    ASSERT_EQ(resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, kName,
                                           &handle_),
              S_OK);
    ASSERT_EQ(texture_.As(&mutex_), S_OK);
  }
  void TearDown() override {
    // A test that closes the handle itself sets `handle_` to null, so it is not closed a second
    // time here.
    if (handle_) CloseHandle(handle_);
  }

  testing::ScopedSharedNamespace namespace_;
  testing::Device gpu_;
  ComPtr<ID3D11Texture2D> texture_;
  ComPtr<IDXGIKeyedMutex> mutex_;
  HANDLE handle_ = nullptr;
};

TEST_F(KeyedMutexProcessTest, ReaderHoldingMakesTheWriterTimeOutUntilItLetsGo) {
  testing::MutexHolder reader(kName);
  ASSERT_TRUE(reader.wait_until_holding());
  // The reader process holds the mutex, so a 5 ms wait times out rather than succeeding.
  EXPECT_EQ(mutex_->AcquireSync(0, 5), WAIT_TIMEOUT);
  EXPECT_EQ(reader.let_go(), 0);
  // Once the reader has let go, the same mutex is free and a bounded acquire succeeds.
  EXPECT_EQ(mutex_->AcquireSync(0, 5000), S_OK);
  EXPECT_EQ(mutex_->ReleaseSync(0), S_OK);
}

TEST_F(KeyedMutexProcessTest, HolderKilledMidHoldAbandonsTheMutexAndTheTextureStaysUsable) {
  testing::MutexHolder reader(kName);
  ASSERT_TRUE(reader.wait_until_holding());
  reader.kill_holding();
  // The holder died owning the mutex. The first acquire reports WAIT_ABANDONED, and the mutex is
  // already handed back by then, so the next acquire succeeds outright.
  EXPECT_EQ(mutex_->AcquireSync(0, 5000), WAIT_ABANDONED);
  ASSERT_EQ(mutex_->AcquireSync(0, 5000), S_OK);
  ComPtr<ID3D11RenderTargetView> view;
  ASSERT_EQ(gpu_.device->CreateRenderTargetView(texture_.Get(), nullptr, view.GetAddressOf()), S_OK);
  // The clear is a write, which needs the keyed mutex held; it proves the texture still draws
  // after the abandon.
  gpu_.context->ClearRenderTargetView(view.Get(), kBlue);
  EXPECT_EQ(testing::read_bgra(gpu_, texture_.Get()).at(7, 7), testing::bgra(0, 0, 255));
  EXPECT_EQ(mutex_->ReleaseSync(0), S_OK);

  // And another process can hold it again.
  testing::MutexHolder next(kName);
  ASSERT_TRUE(next.wait_until_holding());
  EXPECT_EQ(next.let_go(), 0);
}

TEST_F(KeyedMutexProcessTest, NameLastsWhileAReaderInAnotherProcessHoldsTheTexture) {
  testing::MutexHolder reader(kName);
  ASSERT_TRUE(reader.wait_until_holding());
  // Closing the publisher's handle drops this process's reference. Only the reader's reference
  // keeps the name alive now.
  ASSERT_EQ(CloseHandle(handle_), TRUE);
  handle_ = nullptr;
  ComPtr<ID3D11Device1> device1;
  ASSERT_EQ(gpu_.device.As(&device1), S_OK);
  ComPtr<ID3D11Texture2D> opened;
  EXPECT_EQ(device1->OpenSharedResourceByName(kName, DXGI_SHARED_RESOURCE_READ, com::iid_of<d3d11::ID3D11Texture2D>(),
                                           reinterpret_cast<void**>(opened.GetAddressOf())), S_OK)
      << "the other process still refers to the texture";
  opened = nullptr;

  // With the reader gone, no live process refers to the name, so it is removed and opening by name
  // finds nothing.
  EXPECT_EQ(reader.let_go(), 0);
  EXPECT_EQ(device1->OpenSharedResourceByName(kName, DXGI_SHARED_RESOURCE_READ, com::iid_of<d3d11::ID3D11Texture2D>(),
                                           reinterpret_cast<void**>(opened.GetAddressOf())), E_NOT_FOUND)
      << "the last reference went with the reader";
}

}  // namespace
}  // namespace d3d11
