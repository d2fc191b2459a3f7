/*
 * Tests BufferPool against a real service device. The fixture makes a pool of 1280 x 720 buffers
 * and an allocator set up for that format. The tests lend samples, send and return buffers, and
 * draw into the textures. They then read pixels straight from the shared memory. Addresses within
 * `tags_` stand for the stream's buffers.
 */
#include "platform/camera-service/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/d3d11/test_support.h"

namespace camera_service {
namespace {

using d3d11::testing::bgra;

constexpr float kRed[4] = {1.0f, 0.0f, 0.0f, 1.0f};
constexpr uint32_t kRedPixel = bgra(255, 0, 0);

// A pool of 1280 x 720 buffers whose samples are textures of a service device, as the
// camera service gives a source: the buffers are added as the stream makes them and handed
// back as it hands them out.
class BufferPoolTest : public ::testing::Test {
 protected:
  // The stride of 5120 bytes leaves no row padding, so bytes() is 5120 * 720 = 3,686,400;
  // buffer_bytes() adds kRowSlack to that.
  static constexpr PictureFormat kFormat{1280, 720, 1280 * 4};

  void SetUp() override {
    auto device = ServiceDevice::create();
    ASSERT_TRUE(device) << device.error().chain();
    device_ = std::move(*device);
    allocator_ = pool_->allocator(device_);
    // AllocateSample fails with MF_E_NOT_INITIALIZED until this succeeds. The two frame counts are
    // not used by the allocator.
    ASSERT_EQ(allocator_->InitializeSampleAllocatorEx(2, 8, nullptr, type(1280, 720).Get()), mf::S_OK);
  }

  // Buffer `n` of the stream, as it makes it and hands it out.
  void* add_buffer(int n) {
    auto memory = BufferMemory::create(kFormat.buffer_bytes());
    EXPECT_TRUE(memory);
    // This keeps the test's own holder of the memory, so pixels can still be read through it and
    // its lifetime can be watched.
    memories_.push_back(*memory);
    void* buffer = &tags_[n];
    pool_->add(buffer, *memory);
    // A slot starts out sent, and only `returned` makes it free to lend.
    pool_->returned(buffer);
    return buffer;
  }

  static ComPtr<mf::IMFMediaType> type(uint32_t width, uint32_t height, const mf::GUID& subtype = mf::MFVideoFormat_RGB32) {
    ComPtr<mf::IMFMediaType> type;
    EXPECT_EQ(mf::MFCreateMediaType(type.GetAddressOf()), mf::S_OK);
    type->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video);
    type->SetGUID(mf::MF_MT_SUBTYPE, subtype);
    mf::MFSetAttributeSize(type.Get(), mf::MF_MT_FRAME_SIZE, width, height);
    return type;
  }

  ComPtr<mf::IMFSample> allocate(mf::HRESULT expected = mf::S_OK) {
    ComPtr<mf::IMFSample> sample;
    EXPECT_EQ(allocator_->AllocateSample(sample.GetAddressOf()), expected);
    // AllocateSample clears the out pointer first, so any failure leaves `sample` empty.
    EXPECT_EQ(static_cast<bool>(sample), expected == mf::S_OK);
    return sample;
  }

  static ComPtr<d3d11::ID3D11Texture2D> texture_of(mf::IMFSample* sample) {
    ComPtr<mf::IMFMediaBuffer> buffer;
    ComPtr<mf::IMFDXGIBuffer> surface;
    ComPtr<d3d11::ID3D11Texture2D> texture;
    EXPECT_EQ(sample->GetBufferByIndex(0, buffer.GetAddressOf()), mf::S_OK);
    EXPECT_EQ(buffer.As(&surface), mf::S_OK);
    EXPECT_EQ(surface->GetResource(mf::IID_ID3D11Texture2D, reinterpret_cast<void**>(texture.GetAddressOf())), mf::S_OK);
    return texture;
  }

  void clear(d3d11::ID3D11Texture2D* texture, const float colour[4]) {
    ComPtr<d3d11::ID3D11RenderTargetView> view;
    ASSERT_EQ(device_.device->CreateRenderTargetView(texture, nullptr, view.GetAddressOf()), d3d11::S_OK);
    ComPtr<d3d11::ID3D11DeviceContext> context;
    device_.device->GetImmediateContext(context.GetAddressOf());
    context->ClearRenderTargetView(view.Get(), colour);
  }

  static uint32_t pixel(const BufferMemory& memory, uint32_t x, uint32_t y) {
    uint32_t value = 0;
    // For (1279, 719) the offset is 719 * 5120 + 1279 * 4 = 3,686,396: the last four bytes of the
    // picture.
    std::memcpy(&value, memory.data() + size_t{y} * kFormat.stride + size_t{x} * 4, 4);
    return value;
  }

  ServiceDevice device_;
  std::unique_ptr<BufferPool> pool_ = std::make_unique<BufferPool>(kFormat);
  ComPtr<mf::IMFVideoSampleAllocatorEx> allocator_;
  std::vector<std::shared_ptr<BufferMemory>> memories_;
  int tags_[8] = {};
};

TEST_F(BufferPoolTest, LendsEachFreeBufferOnceAndTakesItBackWhenItsSampleGoes) {
  add_buffer(0);
  add_buffer(1);
  auto first = allocate();
  auto second = allocate();
  // Both buffers are lent, so none is left to lend.
  allocate(mf::MF_E_SAMPLEALLOCATOR_EMPTY);
  EXPECT_NE(texture_of(first.Get()).Get(), texture_of(second.Get()).Get());
  // Dropping the sample drops its texture, which clears the slot's lent flag.
  first.Reset();
  EXPECT_TRUE(allocate());
}

TEST_F(BufferPoolTest, ABufferIsFreeOnlyOnceTheStreamHasIt) {
  void* const buffer = &tags_[0];
  auto memory = BufferMemory::create(kFormat.buffer_bytes());
  ASSERT_TRUE(memory);
  pool_->add(buffer, *memory);
  // `add` alone leaves the buffer sent.
  allocate(mf::MF_E_SAMPLEALLOCATOR_EMPTY);  // the stream has not handed it out yet
  pool_->returned(buffer);
  auto sample = allocate();
  EXPECT_EQ(pool_->send_sample(sample.Get()), buffer);
  sample.Reset();
  // Releasing the sample cleared lent, but send_sample had set sent.
  allocate(mf::MF_E_SAMPLEALLOCATOR_EMPTY);  // sent, until the stream hands it back
  pool_->returned(buffer);
  EXPECT_TRUE(allocate());
}

TEST_F(BufferPoolTest, TheSourceDrawsIntoTheBuffersOwnMemory) {
  add_buffer(0);
  auto sample = allocate();
  auto texture = texture_of(sample.Get());
  d3d11::D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 1280u);
  EXPECT_EQ(desc.Height, 720u);
  clear(texture.Get(), kRed);
  EXPECT_EQ(pixel(*memories_[0], 0, 0), kRedPixel);
  // Opposite corners both red means the texture lies over the buffer's own memory with the pool's
  // stride.
  EXPECT_EQ(pixel(*memories_[0], 1279, 719), kRedPixel);
  mf::DWORD length = 0;
  ComPtr<mf::IMFMediaBuffer> buffer;
  ASSERT_EQ(sample->GetBufferByIndex(0, buffer.GetAddressOf()), mf::S_OK);
  EXPECT_EQ(buffer->GetCurrentLength(&length), mf::S_OK);
  EXPECT_EQ(length, 1280u * 720 * 4);
}

TEST_F(BufferPoolTest, ARemovedBuffersMemoryStaysWhileATextureOverItLives) {
  add_buffer(0);
  auto sample = allocate();
  auto texture = texture_of(sample.Get());
  // Once `memories_` is cleared, only the pool and the texture's release callback hold the memory.
  std::weak_ptr<BufferMemory> memory = memories_[0];
  memories_.clear();
  pool_->remove(&tags_[0]);
  pool_.reset();
  ASSERT_FALSE(memory.expired());
  // The source may still draw into it.
  clear(texture.Get(), kRed);
  EXPECT_EQ(pixel(*memory.lock(), 640, 360), kRedPixel);
  // The allocator holds the pool state only weakly, so with the pool gone it reports
  // MF_E_SHUTDOWN.
  EXPECT_EQ(allocator_->AllocateSample(ComPtr<mf::IMFSample>().GetAddressOf()), mf::MF_E_SHUTDOWN);
  texture.Reset();
  sample.Reset();
  // The memory goes only after both the texture and the sample, whose buffer keeps the texture,
  // are released.
  EXPECT_TRUE(memory.expired());
}

TEST_F(BufferPoolTest, SendsTheLastPictureAgainOnlyWhileNothingWasDrawnIntoItsBuffer) {
  void* const buffer = add_buffer(0);
  auto sample = allocate();
  ASSERT_EQ(pool_->send_sample(sample.Get()), buffer);
  EXPECT_FALSE(pool_->send_free(buffer)) << "still with the stream";
  pool_->returned(buffer);
  // The source keeps its last sample to draw from; the picture in it may go again.
  auto again = pool_->send_free(buffer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->buffer, buffer);
  sample.Reset();
  pool_->returned(buffer);
  // Lending the buffer clears holds_sent_picture, so the old picture can no longer be sent again.
  auto drawn = allocate();
  drawn.Reset();
  EXPECT_FALSE(pool_->send_free(buffer)) << "lent and drawn into since";
  // Without `wanted`, any slot that is neither sent nor lent qualifies.
  EXPECT_TRUE(pool_->send_free()) << "free for a picture copied in";
}

TEST_F(BufferPoolTest, AllocatesOnlyPicturesOfTheStreamsFormatOnItsDevice) {
  add_buffer(0);
  EXPECT_EQ(allocator_->InitializeSampleAllocatorEx(2, 8, nullptr, type(1920, 1080).Get()), mf::MF_E_INVALIDMEDIATYPE);
  // The size matches, but NV12 is not the RGB32 subtype the buffers hold.
  EXPECT_EQ(allocator_->InitializeSampleAllocator(2, type(1280, 720, mf::MFVideoFormat_NV12).Get()),
            mf::MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(allocator_->InitializeSampleAllocator(2, nullptr), mf::E_POINTER);
  EXPECT_EQ(allocator_->UninitializeSampleAllocator(), mf::S_OK);
  // After uninitializing, allocation fails until the allocator is initialized again.
  allocate(mf::MF_E_NOT_INITIALIZED);
  EXPECT_EQ(allocator_->InitializeSampleAllocator(2, type(1280, 720).Get()), mf::S_OK);
  EXPECT_TRUE(allocate());

  EXPECT_EQ(allocator_->SetDirectXManager(device_.manager.Get()), mf::S_OK);
  auto other = ServiceDevice::create();
  ASSERT_TRUE(other);
  // Managers are compared by their IUnknown identity, so only the pool's own device manager is
  // accepted.
  EXPECT_EQ(allocator_->SetDirectXManager(other->manager.Get()), mf::E_INVALIDARG)
      << "its samples are textures of the service's device";
}

}  // namespace
}  // namespace camera_service
