#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "platform/mf/media_source.h"
#include "platform/mf/mf.h"
#include "platform/mf/stand_in.h"

namespace mf {
namespace {

// The two keys differ only in their last byte, so a lookup that compared fewer bytes would mix
// them up.
constexpr GUID kKey{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kOtherKey{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// As on the platform, the plain structs have no default member initialisers: a local that
// is not value-initialised holds garbage, and the compiler and sanitizers get to see it.
template <typename... T>
constexpr bool kPlainStructs = ((std::is_aggregate_v<T> && std::is_trivially_default_constructible_v<T>) && ...);
static_assert(kPlainStructs<GUID, VARIANT, PROPVARIANT, com::CAUB, KSIDENTIFIER, MFT_INPUT_STREAM_INFO,
                            MFT_OUTPUT_STREAM_INFO, MFT_OUTPUT_DATA_BUFFER>);

// The creation result is ignored; on failure the ComPtr stays null, and each fixture checks it
// with ASSERT_TRUE.
ComPtr<d3d11::ID3D11Device> make_device() {
  ComPtr<d3d11::ID3D11Device> device;
  d3d11::D3D11CreateDevice(nullptr, d3d11::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                           d3d11::D3D11_SDK_VERSION, device.ReleaseAndGetAddressOf(), nullptr, nullptr);
  return device;
}

TEST(Attributes, KeepEachValueWithItsType) {
  ComPtr<IMFAttributes> attributes;
  ASSERT_EQ(MFCreateAttributes(attributes.ReleaseAndGetAddressOf(), 0), S_OK);
  ASSERT_EQ(attributes->SetUINT32(kKey, 7), S_OK);
  UINT32 small = 0;
  EXPECT_EQ(attributes->GetUINT32(kKey, &small), S_OK);
  EXPECT_EQ(small, 7u);
  UINT64 large = 0;
  // A UINT32 is not widened on read: the mismatch is reported even though 7 would fit.
  EXPECT_EQ(attributes->GetUINT64(kKey, &large), MF_E_INVALIDTYPE);
  EXPECT_EQ(attributes->GetUINT32(kOtherKey, &small), MF_E_ATTRIBUTENOTFOUND);

  // Setting a key again replaces value and type.
  ASSERT_EQ(attributes->SetGUID(kKey, MFVideoFormat_NV12), S_OK);
  GUID guid{};
  EXPECT_EQ(attributes->GetGUID(kKey, &guid), S_OK);
  EXPECT_EQ(guid, MFVideoFormat_NV12);
  MF_ATTRIBUTE_TYPE type;
  EXPECT_EQ(attributes->GetItemType(kKey, &type), S_OK);
  EXPECT_EQ(type, MF_ATTRIBUTE_GUID);

  ASSERT_EQ(attributes->SetString(kOtherKey, u"Tovra"), S_OK);
  // Room for five characters and the zero; the size-5 call below leaves that zero out.
  char16_t text[6];
  UINT32 length = 0;
  EXPECT_EQ(attributes->GetString(kOtherKey, text, 5, &length), MF_E_BUFFERTOOSMALL) << "no room for the zero";
  EXPECT_EQ(attributes->GetString(kOtherKey, text, 6, &length), S_OK);
  EXPECT_EQ(std::u16string(text), u"Tovra");
  EXPECT_EQ(length, 5u);

  UINT32 count = 0;
  EXPECT_EQ(attributes->GetCount(&count), S_OK);
  // Two keys: setting kKey a second time replaced its entry rather than adding one.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(attributes->DeleteItem(kKey), S_OK);
  EXPECT_EQ(attributes->GetGUID(kKey, &guid), MF_E_ATTRIBUTENOTFOUND);
}

// The target starts with a UINT32 under kOtherKey, so reading a double back shows that the copy
// replaced it, type included.
TEST(Attributes, CopyEveryItem) {
  ComPtr<IMFMediaType> source, target;
  ASSERT_EQ(MFCreateMediaType(source.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(MFCreateMediaType(target.ReleaseAndGetAddressOf()), S_OK);
  source->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  // The frame size is stored as one attribute, and the copy must keep it readable through
  // MFGetAttributeSize.
  MFSetAttributeSize(source.Get(), MF_MT_FRAME_SIZE, 1920, 1080);
  const BYTE blob[] = {1, 2, 3};
  source->SetBlob(kKey, blob, 3);
  source->SetDouble(kOtherKey, 2.5);
  target->SetUINT32(kOtherKey, 1);
  ASSERT_EQ(source->CopyAllItems(target.Get()), S_OK);
  GUID major{};
  EXPECT_EQ(target->GetMajorType(&major), S_OK);
  EXPECT_EQ(major, MFMediaType_Video);
  UINT32 width = 0, height = 0;
  EXPECT_EQ(MFGetAttributeSize(target.Get(), MF_MT_FRAME_SIZE, &width, &height), S_OK);
  EXPECT_EQ(width, 1920u);
  EXPECT_EQ(height, 1080u);
  BYTE copied[3] = {};
  UINT32 size = 0;
  EXPECT_EQ(target->GetBlob(kKey, copied, 3, &size), S_OK);
  EXPECT_EQ(std::memcmp(copied, blob, 3), 0);
  double value = 0;
  EXPECT_EQ(target->GetDouble(kOtherKey, &value), S_OK);
  EXPECT_EQ(value, 2.5);
}

TEST(Samples, HaveNoTimesUntilSet) {
  ComPtr<IMFSample> sample;
  ASSERT_EQ(MFCreateSample(sample.ReleaseAndGetAddressOf()), S_OK);
  LONGLONG value = 0;
  EXPECT_EQ(sample->GetSampleTime(&value), MF_E_NO_SAMPLE_TIMESTAMP);
  EXPECT_EQ(sample->GetSampleDuration(&value), MF_E_NO_SAMPLE_DURATION);
  // A negative sample time is accepted and read back unchanged.
  sample->SetSampleTime(-5);
  sample->SetSampleDuration(333'333);
  EXPECT_EQ(sample->GetSampleTime(&value), S_OK);
  EXPECT_EQ(value, -5);
  EXPECT_EQ(sample->GetSampleDuration(&value), S_OK);
  EXPECT_EQ(value, 333'333);
}

// Two buffers with room for 8 bytes each, but a current length of 3, holding 1,2,3 and 4,5,6. The
// total of 6 counts current lengths, not the 16 bytes of room.
TEST(Samples, JoinTheirBuffersIntoOne) {
  ComPtr<IMFSample> sample;
  ASSERT_EQ(MFCreateSample(sample.ReleaseAndGetAddressOf()), S_OK);
  for (BYTE first : {BYTE{1}, BYTE{4}}) {
    ComPtr<IMFMediaBuffer> buffer;
    ASSERT_EQ(MFCreateMemoryBuffer(8, buffer.ReleaseAndGetAddressOf()), S_OK);
    BYTE* data = nullptr;
    // Lock accepts null pointers for the maximum and current lengths.
    buffer->Lock(&data, nullptr, nullptr);
    data[0] = first;
    data[1] = static_cast<BYTE>(first + 1);
    data[2] = static_cast<BYTE>(first + 2);
    buffer->Unlock();
    buffer->SetCurrentLength(3);
    sample->AddBuffer(buffer.Get());
  }
  DWORD total = 0;
  EXPECT_EQ(sample->GetTotalLength(&total), S_OK);
  EXPECT_EQ(total, 6u);
  ComPtr<IMFMediaBuffer> joined;
  ASSERT_EQ(sample->ConvertToContiguousBuffer(joined.ReleaseAndGetAddressOf()), S_OK);
  BYTE* data = nullptr;
  DWORD length = 0;
  ASSERT_EQ(joined->Lock(&data, nullptr, &length), S_OK);
  EXPECT_EQ(std::vector<BYTE>(data, data + length), (std::vector<BYTE>{1, 2, 3, 4, 5, 6}));
  joined->Unlock();
  DWORD count = 0;
  sample->GetBufferCount(&count);
  EXPECT_EQ(count, 1u) << "the joined buffer takes the pieces' place";
}

// A current length equal to the 16-byte maximum is accepted and one more byte is refused. An
// Unlock with no matching Lock is refused.
TEST(MemoryBuffers, RefuseLengthsBeyondTheirSizeAndUnbalancedUnlocks) {
  ComPtr<IMFMediaBuffer> buffer;
  ASSERT_EQ(MFCreateMemoryBuffer(16, buffer.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(buffer->SetCurrentLength(16), S_OK);
  EXPECT_EQ(buffer->SetCurrentLength(17), E_INVALIDARG);
  EXPECT_EQ(buffer->Unlock(), MF_E_INVALIDREQUEST);
}

// An NV12 texture, 8 by 4, with one mip level and three array slices, so subresources 0 to 2
// exist. Each packs to 8*4 luma bytes plus 8*2 chroma bytes, which is 48.
class SurfaceBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = make_device();
    ASSERT_TRUE(device_);
    d3d11::D3D11_TEXTURE2D_DESC desc{};
    desc.Width = 8;
    desc.Height = 4;
    desc.MipLevels = 1;
    desc.SampleDesc.Count = 1;
    desc.ArraySize = 3;
    desc.Format = d3d11::DXGI_FORMAT_NV12;
    ASSERT_EQ(device_->CreateTexture2D(&desc, nullptr, texture_.ReleaseAndGetAddressOf()), S_OK);
  }
  ComPtr<d3d11::ID3D11Device> device_;
  ComPtr<d3d11::ID3D11Texture2D> texture_;
};

// Subresource 2 is the last slice. The maximum length is that slice packed, 8*6 = 48, and asking
// for an interface the texture lacks answers E_NOINTERFACE.
TEST_F(SurfaceBufferTest, NamesItsTextureAndSubresource) {
  ComPtr<IMFMediaBuffer> buffer;
  ASSERT_EQ(MFCreateDXGISurfaceBuffer(IID_ID3D11Texture2D, texture_.Get(), 2, FALSE, buffer.ReleaseAndGetAddressOf()),
            S_OK);
  ComPtr<IMFDXGIBuffer> surface;
  ASSERT_EQ(buffer->QueryInterface(surface.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<d3d11::ID3D11Texture2D> texture;
  ASSERT_EQ(surface->GetResource(IID_ID3D11Texture2D, reinterpret_cast<void**>(texture.ReleaseAndGetAddressOf())),
            S_OK);
  EXPECT_EQ(texture.Get(), texture_.Get());
  UINT32 index = 0;
  EXPECT_EQ(surface->GetSubresourceIndex(&index), S_OK);
  EXPECT_EQ(index, 2u);
  DWORD max = 0;
  EXPECT_EQ(buffer->GetMaxLength(&max), S_OK);
  EXPECT_EQ(max, 8u * 6u);
  EXPECT_EQ(surface->GetResource(IID_IMFSample, reinterpret_cast<void**>(texture.ReleaseAndGetAddressOf())),
            E_NOINTERFACE);
}

// Any IID other than the texture's is an invalid argument, as is subresource 3 of three slices. A
// device passed where a texture is expected fails its interface query.
TEST_F(SurfaceBufferTest, RefusesOtherInterfacesAndMissingSubresources) {
  ComPtr<IMFMediaBuffer> buffer;
  EXPECT_EQ(MFCreateDXGISurfaceBuffer(IID_ID3D11Device, texture_.Get(), 0, FALSE, buffer.ReleaseAndGetAddressOf()),
            E_INVALIDARG);
  EXPECT_EQ(MFCreateDXGISurfaceBuffer(IID_ID3D11Texture2D, texture_.Get(), 3, FALSE, buffer.ReleaseAndGetAddressOf()),
            E_INVALIDARG);
  EXPECT_EQ(MFCreateDXGISurfaceBuffer(IID_ID3D11Texture2D, device_.Get(), 0, FALSE, buffer.ReleaseAndGetAddressOf()),
            E_NOINTERFACE);
}

TEST_F(SurfaceBufferTest, LockReadsTheSubresourceWithRowsPacked) {
  // Luma rows of 8 bytes then chroma rows, each byte telling its row and column.
  std::vector<uint8_t> rows(8 * 6);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i);
  ComPtr<d3d11::ID3D11DeviceContext> context;
  device_->GetImmediateContext(context.ReleaseAndGetAddressOf());
  // A null box covers the whole subresource, and the source pitch of 8 equals the width, so the
  // source rows are already packed.
  context->UpdateSubresource(texture_.Get(), 1, nullptr, rows.data(), 8, 0);
  ComPtr<IMFMediaBuffer> buffer;
  ASSERT_EQ(MFCreateDXGISurfaceBuffer(IID_ID3D11Texture2D, texture_.Get(), 1, FALSE, buffer.ReleaseAndGetAddressOf()),
            S_OK);
  BYTE* data = nullptr;
  DWORD max = 0;
  // The maximum length comes back as 48, so the comparison covers every luma and chroma byte of
  // slice 1.
  ASSERT_EQ(buffer->Lock(&data, &max, nullptr), S_OK);
  EXPECT_EQ(std::vector<uint8_t>(data, data + max), rows);
  EXPECT_EQ(buffer->Unlock(), S_OK);
}

// ResetDevice must be called with the token that this fixture's manager handed out.
class DeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MFCreateDXGIDeviceManager(&token_, manager_.ReleaseAndGetAddressOf()), S_OK);
    device_ = make_device();
    ASSERT_TRUE(device_);
  }
  // Uses EXPECT rather than ASSERT because the helper returns a value.
  HANDLE open() {
    HANDLE handle = nullptr;
    EXPECT_EQ(manager_->OpenDeviceHandle(&handle), S_OK);
    return handle;
  }
  UINT32 token_ = 0;
  ComPtr<IMFDXGIDeviceManager> manager_;
  ComPtr<d3d11::ID3D11Device> device_;
};

// Handles cannot be opened before a device is set, and a wrong token is refused. A handle closed
// once is no longer valid, so closing it again answers E_HANDLE.
TEST_F(DeviceManagerTest, HandsOutTheDeviceThroughHandles) {
  HANDLE handle = nullptr;
  EXPECT_EQ(manager_->OpenDeviceHandle(&handle), MF_E_DXGI_DEVICE_NOT_INITIALIZED);
  EXPECT_EQ(manager_->ResetDevice(device_.Get(), token_ + 1), E_INVALIDARG);
  ASSERT_EQ(manager_->ResetDevice(device_.Get(), token_), S_OK);
  handle = open();
  ComPtr<d3d11::ID3D11Device> device;
  ASSERT_EQ(manager_->GetVideoService(handle, IID_ID3D11Device, reinterpret_cast<void**>(device.ReleaseAndGetAddressOf())),
            S_OK);
  EXPECT_EQ(device.Get(), device_.Get());
  EXPECT_EQ(manager_->CloseDeviceHandle(handle), S_OK);
  EXPECT_EQ(manager_->CloseDeviceHandle(handle), E_HANDLE);
}

// Replacing the device marks handles opened before as stale, in TestDevice and GetVideoService
// alike; the holder must close and reopen them.
TEST_F(DeviceManagerTest, HandlesGoStaleWhenTheDeviceIsReplaced) {
  ASSERT_EQ(manager_->ResetDevice(device_.Get(), token_), S_OK);
  HANDLE handle = open();
  EXPECT_EQ(manager_->TestDevice(handle), S_OK);
  auto other = make_device();
  ASSERT_EQ(manager_->ResetDevice(other.Get(), token_), S_OK);
  EXPECT_EQ(manager_->TestDevice(handle), MF_E_DXGI_NEW_VIDEO_DEVICE);
  ComPtr<d3d11::ID3D11Device> device;
  EXPECT_EQ(manager_->GetVideoService(handle, IID_ID3D11Device, reinterpret_cast<void**>(device.ReleaseAndGetAddressOf())),
            MF_E_DXGI_NEW_VIDEO_DEVICE);
  manager_->CloseDeviceHandle(handle);
}

// While the first handle holds the lock, a non-blocking lock on the second handle fails at once. A
// blocking one waits on another thread, which must unlock the second handle itself. After the
// first is unlocked, unlocking it again answers E_INVALIDARG.
TEST_F(DeviceManagerTest, LockIsExclusiveToOneHandle) {
  ASSERT_EQ(manager_->ResetDevice(device_.Get(), token_), S_OK);
  HANDLE first = open();
  HANDLE second = open();
  ComPtr<d3d11::ID3D11Device> device;
  ASSERT_EQ(manager_->LockDevice(first, IID_ID3D11Device, reinterpret_cast<void**>(device.ReleaseAndGetAddressOf()), TRUE),
            S_OK);
  ComPtr<d3d11::ID3D11Device> other;
  EXPECT_EQ(manager_->LockDevice(second, IID_ID3D11Device, reinterpret_cast<void**>(other.ReleaseAndGetAddressOf()), FALSE),
            MF_E_DXGI_VIDEO_DEVICE_LOCKED);
  // A blocking lock waits for the holder.
  auto waiting = std::async(std::launch::async, [&] {
    ComPtr<d3d11::ID3D11Device> locked;
    HRESULT hr =
        manager_->LockDevice(second, IID_ID3D11Device, reinterpret_cast<void**>(locked.ReleaseAndGetAddressOf()), TRUE);
    if (hr == S_OK) manager_->UnlockDevice(second, FALSE);
    return hr;
  });
  // Only shows that the blocking call has not returned within 20 ms; an early return would give
  // ready instead of timeout.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(manager_->UnlockDevice(first, FALSE), S_OK);
  EXPECT_EQ(waiting.get(), S_OK);
  EXPECT_EQ(manager_->UnlockDevice(first, FALSE), E_INVALIDARG);
  manager_->CloseDeviceHandle(first);
  manager_->CloseDeviceHandle(second);
}

// A second initialisation in the same mode answers S_FALSE but still counts, while a change of
// mode is refused and not counted, which gives 2. Each counted call needs its own CoUninitialize
// to bring the count back to 0.
TEST(Com, CountsEachThreadsApartment) {
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(stand_in::com_init_count(), 2u);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(stand_in::com_init_count(), 0u);
  }).join();
}

// Creation needs COM initialised on the calling thread. Only the two decoder classes tried here
// are created. An unknown class answers REGDB_E_CLASSNOTREG and leaves the out-pointer null, and
// any outer object is refused.
TEST(Com, CreatesOnlyTheDecoderClassesOnAnInitialisedThread) {
  std::thread([] {
    ComPtr<IMFTransform> transform;
    auto create = [&](const CLSID& clsid, IUnknown* outer) {
      return CoCreateInstance(clsid, outer, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                              reinterpret_cast<void**>(transform.ReleaseAndGetAddressOf()));
    };
    EXPECT_EQ(create(CLSID_MSH264DecoderMFT, nullptr), CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(create(CLSID_MSH264DecoderMFT, nullptr), S_OK);
    EXPECT_TRUE(transform);
    EXPECT_EQ(create(CLSID_MSH265DecoderMFT, nullptr), S_OK);
    EXPECT_EQ(create(MFVideoFormat_NV12, nullptr), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(transform);
    ComPtr<IMFAttributes> outer;
    MFCreateAttributes(outer.ReleaseAndGetAddressOf(), 0);
    EXPECT_EQ(create(CLSID_MSH264DecoderMFT, outer.Get()), CLASS_E_NOAGGREGATION);
    CoUninitialize();
  }).join();
}

// The count is read first so the test holds when other code has already started the platform. The
// extra MFShutdown is checked only when nothing was started before.
TEST(Startup, ChecksTheVersionAndCountsStarts) {
  const uint32_t before = stand_in::startup_count();
  EXPECT_EQ(MFStartup(0x10070, MFSTARTUP_FULL), MF_E_BAD_STARTUP_VERSION);
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  EXPECT_EQ(stand_in::startup_count(), before + 1);
  EXPECT_EQ(MFShutdown(), S_OK);
  EXPECT_EQ(stand_in::startup_count(), before);
  if (before == 0) {
    EXPECT_EQ(MFShutdown(), MF_E_PLATFORM_NOT_INITIALIZED);
  }
}

// The text is upper-case hex in braces with dashes, the registry form.
TEST(Guids, PrintInRegistryForm) {
  EXPECT_STREQ(guid_text(IID_IMFTransform).text, "{BF94C121-5B05-4E6F-8000-BA598961414D}");
  EXPECT_STREQ(guid_text(MFVideoFormat_NV12).text, "{3231564E-0000-0010-8000-00AA00389B71}");
}

}  // namespace
}  // namespace mf
