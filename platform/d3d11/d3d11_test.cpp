/*
 * Tests the platform's D3D11 layer end to end: texture creation rules, staging maps and copies,
 * NV12 memory layout, clears, keyed mutexes and shared textures published by name over /dev/shm
 * objects, and the video processor's colour conversion, scaling, cropping and mirroring. D3d11Test
 * gives each test a fresh device and context plus helpers to make and clear BGRA textures.
 * SharedTextureTest adds publishing and mutex lookup. VideoProcessorTest adds blit, which builds a
 * complete processor pipeline for one Blt and reads the output back. The full-precision models
 * reference_rgb and sample supply the answers that converted and scaled pixels must match within a
 * small per-channel distance. Kernel-switch tests demand identical bytes across kernel choices.
 */
#include "platform/d3d11/d3d11.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <type_traits>

#include "base/diag.h"
#include "platform/d3d11/convert.h"
#include "platform/d3d11/faults.h"
#include "platform/d3d11/stand_in.h"
#include "platform/d3d11/test_support.h"

namespace d3d11 {
namespace {

using testing::bgra;
using testing::channel_distance;
using testing::Image;
using testing::Yuv;

// Float RGBA clear colours. The pixel constants below are the 32-bit values a readback of a
// texture cleared with them is compared against, so each pair has to describe the same colour.
constexpr float kRed[4] = {1.0f, 0.0f, 0.0f, 1.0f};
constexpr float kGreen[4] = {0.0f, 1.0f, 0.0f, 1.0f};
constexpr uint32_t kRedPixel = bgra(255, 0, 0);
constexpr uint32_t kGreenPixel = bgra(0, 255, 0);
constexpr uint32_t kBlack = bgra(0, 0, 0);

// The platform's plain structs have no default member initialisers, so a local that code
// forgets to value-initialise holds garbage there. Here too, then: the compiler's warnings
// and the sanitizers see the same mistake, rather than a tidy zero hiding it.
template <typename... T>
constexpr bool kPlainStructs = ((std::is_aggregate_v<T> && std::is_trivially_default_constructible_v<T>) && ...);
// The fold needs every listed type to pass both traits, and one failing type stops compilation.
// For that reason every description in these tests is written with {} so that it starts at zero.
static_assert(kPlainStructs<DXGI_SAMPLE_DESC, D3D11_TEXTURE2D_DESC, D3D11_SUBRESOURCE_DATA, D3D11_MAPPED_SUBRESOURCE,
                            D3D11_BOX, RECT, D3D11_TEX2D_RTV, D3D11_TEX2D_ARRAY_RTV, D3D11_RENDER_TARGET_VIEW_DESC,
                            D3D11_TEX2D_SRV, D3D11_SHADER_RESOURCE_VIEW_DESC, SECURITY_ATTRIBUTES, DXGI_RATIONAL,
                            D3D11_VIDEO_PROCESSOR_CONTENT_DESC, D3D11_VIDEO_PROCESSOR_COLOR_SPACE, D3D11_TEX2D_VPIV,
                            D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC, D3D11_TEX2D_VPOV,
                            D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC, D3D11_VIDEO_PROCESSOR_STREAM>);

// Each test gets its own device and context from make_device. faults_ is declared before gpu_, so
// it is constructed before the device exists and destroyed after the device is gone.
class D3d11Test : public ::testing::Test {
 protected:
  D3d11Test() : gpu_(testing::make_device()) {}

  // Makes a default-usage BGRA texture with one mip and one slice, bindable as a shader resource
  // and as a render target. misc lets callers pass the sharing flags. A failed creation is only
  // recorded as a failure, and the returned pointer is then empty.
  ComPtr<ID3D11Texture2D> bgra_texture(uint32_t width, uint32_t height, uint32_t misc = 0) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.SampleDesc.Count = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    desc.MiscFlags = misc;
    ComPtr<ID3D11Texture2D> texture;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_EQ(gpu_.device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()), S_OK);
    return texture;
  }

  // Clears the whole texture through a temporary render target view made with a null description.
  // If the view cannot be made, the ASSERT returns from clear only, and the calling test carries
  // on.
  void clear(ID3D11Texture2D* texture, const float color[4]) {
    ComPtr<ID3D11RenderTargetView> view;
    ASSERT_EQ(gpu_.device->CreateRenderTargetView(texture, nullptr, view.GetAddressOf()), S_OK);
    gpu_.context->ClearRenderTargetView(view.Get(), color);
  }

  stand_in::ScopedFaults faults_;
  testing::Device gpu_;
};

// --- Textures, copies, maps ---

TEST_F(D3d11Test, RefusesDescriptionsTheDeviceCannotMake) {
  // One way to spoil an otherwise valid description, with a label for the failure message.
  struct Case {
    const char* what;
    void (*change)(D3D11_TEXTURE2D_DESC&);
  };
  // Each change breaks a single rule of the valid 64x32 BGRA render target built in the loop. A
  // 64x32 texture has at most seven levels (64, 32, 16, 8, 4, 2, 1), so eight is one too many. The
  // staging case keeps the render-target binding from the base description. The immutable case
  // fails because the loop passes no initial data.
  const Case cases[] = {
      {"zero width", [](D3D11_TEXTURE2D_DESC& d) { d.Width = 0; }},
      {"unknown format", [](D3D11_TEXTURE2D_DESC& d) { d.Format = DXGI_FORMAT_UNKNOWN; }},
      {"odd NV12", [](D3D11_TEXTURE2D_DESC& d) { d.Format = DXGI_FORMAT_NV12, d.Width = 63; }},
      {"NV12 mips", [](D3D11_TEXTURE2D_DESC& d) { d.Format = DXGI_FORMAT_NV12, d.MipLevels = 2; }},
      {"too many mips", [](D3D11_TEXTURE2D_DESC& d) { d.MipLevels = 8; }},
      {"multisampled", [](D3D11_TEXTURE2D_DESC& d) { d.SampleDesc.Count = 4; }},
      {"staging with binding", [](D3D11_TEXTURE2D_DESC& d) { d.Usage = D3D11_USAGE_STAGING, d.CPUAccessFlags = D3D11_CPU_ACCESS_READ; }},
      {"default with CPU access", [](D3D11_TEXTURE2D_DESC& d) { d.BindFlags = 0, d.CPUAccessFlags = D3D11_CPU_ACCESS_READ; }},
      {"shared and keyed", [](D3D11_TEXTURE2D_DESC& d) { d.MiscFlags = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX; }},
      {"NT handle alone", [](D3D11_TEXTURE2D_DESC& d) { d.MiscFlags = D3D11_RESOURCE_MISC_SHARED_NTHANDLE; }},
      {"immutable without data", [](D3D11_TEXTURE2D_DESC& d) { d.Usage = D3D11_USAGE_IMMUTABLE; }},
  };
  for (const Case& c : cases) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = 64;
    desc.Height = 32;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.SampleDesc.Count = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    // The change is applied to a description that would otherwise be accepted, so each refusal can
    // only come from that one change.
    c.change(desc);
    ComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(gpu_.device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()), E_INVALIDARG) << c.what;
    // On refusal the output pointer must also stay empty, not merely the return code be an error.
    EXPECT_FALSE(texture) << c.what;
  }
}

// The source pixel at (x, y) is bgra(x, y, x + y), so a row read with the wrong stride shows up as
// wrong coordinates in the failure message.
TEST_F(D3d11Test, StagingMapReadsRowsWithAPitchWiderThanTheRow) {
  const uint32_t width = 37;
  const uint32_t height = 5;
  auto texture = testing::make_bgra(gpu_.device.Get(), width, height, 1, 1,
                                    [](uint32_t, uint32_t x, uint32_t y) { return bgra(x, y, x + y); });
  D3D11_TEXTURE2D_DESC desc{};
  // Copying the source's description keeps its size, format and mip count. A staging texture then
  // needs no bind flags and CPU read access.
  texture->GetDesc(&desc);
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ComPtr<ID3D11Texture2D> staging;
  ASSERT_EQ(gpu_.device->CreateTexture2D(&desc, nullptr, staging.GetAddressOf()), S_OK);
  gpu_.context->CopyResource(staging.Get(), texture.Get());

  D3D11_MAPPED_SUBRESOURCE mapped{};
  ASSERT_EQ(gpu_.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
  // A 37-pixel row is 148 bytes, and the mapped pitch must be wider. Rows therefore have to be
  // stepped by RowPitch, never by width * 4, which is what the loop below checks.
  EXPECT_GT(mapped.RowPitch, width * 4);
  for (uint32_t y = 0; y < height; ++y) {
    // The offset is computed in bytes before the pointer is reinterpreted as 32-bit pixels,
    // because RowPitch counts bytes.
    const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(mapped.pData) + y * mapped.RowPitch);
    for (uint32_t x = 0; x < width; ++x) ASSERT_EQ(row[x], bgra(x, y, x + y)) << x << "," << y;
  }
  D3D11_MAPPED_SUBRESOURCE again{};
  // A subresource that is still mapped cannot be mapped a second time.
  EXPECT_EQ(gpu_.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &again), E_INVALIDARG) << "already mapped";
  gpu_.context->Unmap(staging.Get(), 0);
  // After Unmap, a write map is refused because the texture was created with read access only.
  EXPECT_EQ(gpu_.context->Map(staging.Get(), 0, D3D11_MAP_WRITE, 0, &again), E_INVALIDARG) << "no write access";
  // Default-usage textures cannot be mapped at all.
  EXPECT_EQ(gpu_.context->Map(texture.Get(), 0, D3D11_MAP_READ, 0, &again), E_INVALIDARG) << "default usage";
}

TEST_F(D3d11Test, CopiesAnNv12SliceIntoAnotherArray) {
  // In slice s, the pixel at (x, y) is Y = 50s + x, U = 100 + y, V = 200 - x, so every value read
  // back identifies the slice and position it came from.
  auto source = testing::make_nv12(gpu_.device.Get(), 16, 8, 3, [](uint32_t slice, uint32_t x, uint32_t y) {
    return Yuv{static_cast<uint8_t>(slice * 50 + x), static_cast<uint8_t>(100 + y), static_cast<uint8_t>(200 - x)};
  });
  auto target = testing::make_nv12(gpu_.device.Get(), 16, 8, 2, [](uint32_t, uint32_t, uint32_t) { return Yuv{0, 0, 0}; });
  // Copies source subresource 2 to destination subresource 1 at the origin; the null box means the
  // whole subresource. With one mip per slice, the subresource index equals the slice.
  gpu_.context->CopySubresourceRegion(target.Get(), 1, 0, 0, 0, source.Get(), 2, nullptr);

  D3D11_MAPPED_SUBRESOURCE surface{};
  // decoder_surface exposes the NV12 memory: the luma rows first, then the interleaved U,V rows at
  // the same pitch, starting after the 8 luma rows.
  ASSERT_EQ(stand_in::decoder_surface(target.Get(), 1, &surface), S_OK);
  const auto* luma = static_cast<const uint8_t*>(surface.pData);
  const uint8_t* chroma = luma + surface.RowPitch * 8;
  // Luma at (5, 3) of source slice 2 is 2 * 50 + 5 = 105.
  EXPECT_EQ(luma[3 * surface.RowPitch + 5], 105);
  // Chroma row 2 covers luma rows 4-5, and bytes 4 and 5 hold the U,V pair of luma columns 4-5.
  // With the generator, U = 100 + 4 = 104 and V = 200 - 4 = 196.
  EXPECT_EQ(chroma[2 * surface.RowPitch + 4], 104);  // U of block (4, 4)
  EXPECT_EQ(chroma[2 * surface.RowPitch + 5], 196);  // V of block (4, 4)
  ASSERT_EQ(stand_in::decoder_surface(target.Get(), 0, &surface), S_OK);
  // Slice 0 was made all zero and must still be zero, so the copy reached slice 1 only.
  EXPECT_EQ(static_cast<const uint8_t*>(surface.pData)[3 * surface.RowPitch + 5], 0) << "other slice untouched";

  auto plain = bgra_texture(8, 8);
  // A BGRA texture has no NV12 decoder memory to expose.
  EXPECT_EQ(stand_in::decoder_surface(plain.Get(), 0, &surface), E_INVALIDARG) << "not a decoder surface";
}

TEST_F(D3d11Test, ClearViewFillsOnlyItsRectanglesClippedToTheView) {
  auto texture = bgra_texture(10, 4);
  clear(texture.Get(), kRed);
  ComPtr<ID3D11RenderTargetView> view;
  ASSERT_EQ(gpu_.device->CreateRenderTargetView(texture.Get(), nullptr, view.GetAddressOf()), S_OK);
  ComPtr<ID3D11DeviceContext1> context1;
  // ClearView exists only on ID3D11DeviceContext1, so the context is queried for that interface
  // first.
  ASSERT_EQ(gpu_.context.As(&context1), S_OK);
  // Right and bottom edges are exclusive. The first rectangle covers x 2-3 and y 1-2. The second
  // reaches past every edge of the 10x4 view and is clipped to columns 8-9 of all rows.
  const D3D11_RECT rects[] = {{2, 1, 4, 3}, {8, -5, 50, 50}};
  context1->ClearView(view.Get(), kGreen, rects, 2);

  const Image image = testing::read_bgra(gpu_, texture.Get());
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 10; ++x) {
      // The same two clipped rectangles, written as a per-pixel test.
      const bool inside = (x >= 2 && x < 4 && y >= 1 && y < 3) || x >= 8;
      EXPECT_EQ(image.at(x, y), inside ? kGreenPixel : kRedPixel) << x << "," << y;
    }
  }
  // Both rectangles are filled by one recorded ClearView call.
  EXPECT_EQ(stand_in::call_count(stand_in::Call::ClearView), 1u);
}

// Memory of released textures is handed out again; a new texture still starts out zero.
TEST_F(D3d11Test, ATextureMadeAfterAnotherWasReleasedStartsOutZero) {
  // Each round leaves its texture cleared to red before releasing it. The next round's texture can
  // only read zero if recycled memory is zeroed again.
  for (int round = 0; round < 3; ++round) {
    auto texture = bgra_texture(1280, 720);
    const Image image = testing::read_bgra(gpu_, texture.Get());
    // Samples every 7th row and every 5th column of the 1280x720 image instead of each pixel.
    for (uint32_t y = 0; y < 720; y += 7) {
      for (uint32_t x = 0; x < 1280; x += 5) ASSERT_EQ(image.at(x, y), 0u) << round << ": " << x << "," << y;
    }
    clear(texture.Get(), kRed);
  }
}

// --- Keyed mutex and shared names ---

class SharedTextureTest : public D3d11Test {
 protected:
  // The name is turned by shm_name into the /dev/shm object that backs the published texture.
  static constexpr char16_t kName[] = u"Global\\Tovra.Test.v1";
  // The combination the creation checks accept. Keyed mutex with plain SHARED, and NT handle
  // alone, are both refused in RefusesDescriptionsTheDeviceCannotMake.
  static constexpr uint32_t kKeyed = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;

  // Publishes the texture under kName with read and write access and returns the handle, which the
  // caller must close. expect lets a test check for a refusal code instead of success.
  HANDLE publish(ID3D11Texture2D* texture, HRESULT expect = S_OK) {
    ComPtr<IDXGIResource1> resource;
    EXPECT_EQ(texture->QueryInterface(resource.GetAddressOf()), S_OK);
    HANDLE handle = nullptr;
    EXPECT_EQ(resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, kName,
                                           &handle),
              expect);
    return handle;
  }

  // Keyed textures answer the IDXGIKeyedMutex query. A plain texture answers E_NOINTERFACE, as the
  // end of CommandsOnAKeyedTextureNeedItsMutex checks.
  ComPtr<IDXGIKeyedMutex> mutex_of(ID3D11Texture2D* texture) {
    ComPtr<IDXGIKeyedMutex> mutex;
    EXPECT_EQ(texture->QueryInterface(mutex.GetAddressOf()), S_OK);
    return mutex;
  }

  testing::ScopedSharedNamespace namespace_;
};

TEST_F(SharedTextureTest, CommandsOnAKeyedTextureNeedItsMutex) {
  auto texture = bgra_texture(8, 8, kKeyed);
  auto mutex = mutex_of(texture.Get());
  // Key 0 must be held around any command on a keyed texture.
  ASSERT_EQ(mutex->AcquireSync(0, 0), S_OK);
  clear(texture.Get(), kRed);
  ASSERT_EQ(mutex->ReleaseSync(0), S_OK);

  {
    // Collects the diagnostics logged while this scope lives, so the dropped clear's message can
    // be checked.
    base::DiagnosticCapture capture;
    clear(texture.Get(), kGreen);
    EXPECT_TRUE(capture.contains("ClearRenderTargetView dropped: keyed mutex not acquired"));
  }
  // A dropped command also raises the DroppedCommand counter, exactly once here.
  EXPECT_EQ(stand_in::call_count(stand_in::Call::DroppedCommand), 1u);
  ASSERT_EQ(mutex->AcquireSync(0, 0), S_OK);
  // After acquiring again, the pixel is still red, so the green clear had no effect at all.
  EXPECT_EQ(testing::read_bgra(gpu_, texture.Get()).at(3, 3), kRedPixel);

  // The mutex does not nest: acquiring it while it is already held is an invalid call.
  EXPECT_EQ(mutex->AcquireSync(0, 0), DXGI_ERROR_INVALID_CALL) << "already held";
  // Releasing with a key other than 0 is refused outright.
  EXPECT_EQ(mutex->ReleaseSync(1), E_INVALIDARG);
  EXPECT_EQ(mutex->ReleaseSync(0), S_OK);
  // Releasing a mutex that is not held is an invalid call.
  EXPECT_EQ(mutex->ReleaseSync(0), DXGI_ERROR_INVALID_CALL) << "not held";

  auto plain = bgra_texture(8, 8);
  ComPtr<IDXGIKeyedMutex> none;
  EXPECT_EQ(plain->QueryInterface(none.GetAddressOf()), E_NOINTERFACE);
}

TEST_F(SharedTextureTest, PublishedTextureOpensByNameOwnerOnly) {
  auto texture = bgra_texture(64, 16, kKeyed);
  auto mutex = mutex_of(texture.Get());
  ASSERT_EQ(mutex->AcquireSync(0, 0), S_OK);
  clear(texture.Get(), kRed);
  ASSERT_EQ(mutex->ReleaseSync(0), S_OK);
  HANDLE handle = publish(texture.Get());
  ASSERT_NE(handle, nullptr);

  // Zeroed so that a failed stat leaves no stale mode behind.
  struct stat st {};
  // shm_name returns a name that begins with a slash, as MapToSharedMemoryNames shows, so
  // appending it to /dev/shm gives the object's path.
  const std::string path = "/dev/shm" + stand_in::shm_name(kName);
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A reader on a device of its own sees the pixels and the description.
  testing::Device reader = testing::make_device();
  ComPtr<ID3D11Device1> reader1;
  ASSERT_EQ(reader.device.As(&reader1), S_OK);
  ComPtr<ID3D11Texture2D> opened;
  // Opened read-only. The reader's copy keeps the creator's size, format and misc flags.
  ASSERT_EQ(reader1->OpenSharedResourceByName(kName, DXGI_SHARED_RESOURCE_READ, opened.GetAddressOf()), S_OK);
  D3D11_TEXTURE2D_DESC desc{};
  opened->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 64u);
  EXPECT_EQ(desc.Height, 16u);
  EXPECT_EQ(desc.MiscFlags, kKeyed);
  auto reader_mutex = mutex_of(opened.Get());
  // The reader must hold its own texture's mutex before reading, just as the creator does.
  ASSERT_EQ(reader_mutex->AcquireSync(0, 0), S_OK);
  EXPECT_EQ(testing::read_bgra(reader, opened.Get()).at(63, 15), kRedPixel);

  // Opened for reading, it cannot be drawn to.
  ComPtr<ID3D11RenderTargetView> view;
  // A texture opened with read access only refuses a render target view.
  EXPECT_EQ(reader.device->CreateRenderTargetView(opened.Get(), nullptr, view.GetAddressOf()), E_ACCESSDENIED);
  ASSERT_EQ(reader_mutex->ReleaseSync(0), S_OK);

  // Closing the creator's handle leaves the name to the texture the reader still holds: it
  // opens again by name and shows the same pixels.
  EXPECT_EQ(CloseHandle(handle), TRUE);
  // Closing the same handle twice fails the second time and sets the last error checked next.
  EXPECT_EQ(CloseHandle(handle), FALSE);
  EXPECT_EQ(GetLastError(), 6u);
  ComPtr<ID3D11Texture2D> again;
  // The creator's handle is gone, but the reader's open texture still keeps the name alive.
  ASSERT_EQ(reader1->OpenSharedResourceByName(kName, DXGI_SHARED_RESOURCE_READ, again.GetAddressOf()), S_OK);
  auto again_mutex = mutex_of(again.Get());
  ASSERT_EQ(again_mutex->AcquireSync(0, 0), S_OK);
  EXPECT_EQ(testing::read_bgra(reader, again.Get()).at(0, 0), kRedPixel);
  ASSERT_EQ(again_mutex->ReleaseSync(0), S_OK);
  // The backing object is still on disk.
  EXPECT_EQ(stat(path.c_str(), &st), 0);

  // The name goes with the last reference; what is still held stays usable.
  again_mutex = nullptr;
  again = nullptr;
  // One remaining reader reference is enough to keep the object file.
  EXPECT_EQ(stat(path.c_str(), &st), 0) << "still held by the first reader";
  ASSERT_EQ(reader_mutex->AcquireSync(0, 0), S_OK);
  EXPECT_EQ(testing::read_bgra(reader, opened.Get()).at(63, 0), kRedPixel);
  ASSERT_EQ(reader_mutex->ReleaseSync(0), S_OK);
  reader_mutex = nullptr;
  opened = nullptr;
  // Once the last reader reference goes, the object file is removed, even though the creator's
  // texture is still alive (its handle was already closed).
  EXPECT_NE(stat(path.c_str(), &st), 0);
  EXPECT_EQ(reader1->OpenSharedResourceByName(kName, DXGI_SHARED_RESOURCE_READ, again.GetAddressOf()), E_NOT_FOUND);
  // The creator's own texture keeps working after its name has gone.
  ASSERT_EQ(mutex->AcquireSync(0, 0), S_OK) << "the creator's texture outlives its name";
  EXPECT_EQ(testing::read_bgra(gpu_, texture.Get()).at(5, 5), kRedPixel);
  ASSERT_EQ(mutex->ReleaseSync(0), S_OK);
  // And the name is free for a new texture.
  auto next = bgra_texture(8, 8, kKeyed);
  // Publishing under the same name succeeds again.
  HANDLE next_handle = publish(next.Get());
  EXPECT_NE(next_handle, nullptr);
  CloseHandle(next_handle);
}

TEST_F(SharedTextureTest, NameCarriesOneLiveTextureAndIsTakenOverFromTheDead) {
  auto first = bgra_texture(8, 8, kKeyed);
  // The first handle stays open while the second publish is attempted.
  HANDLE handle = publish(first.Get());
  auto second = bgra_texture(8, 8, kKeyed);
  // Only one live texture may carry a name at a time.
  publish(second.Get(), DXGI_ERROR_NAME_ALREADY_EXISTS);
  // Closing the first handle frees the name, so the second texture can take it.
  CloseHandle(handle);
  HANDLE second_handle = publish(second.Get());
  ASSERT_NE(second_handle, nullptr);
  CloseHandle(second_handle);

  // A publisher that died without closing leaves its name behind; readers no longer find
  // it and the next publisher takes it over.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    testing::Device own = testing::make_device();
    // The child uses a device of its own rather than the fixture's gpu_, and builds a keyed
    // render-target texture by hand.
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = 8;
    desc.Height = 8;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.SampleDesc.Count = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    desc.MiscFlags = kKeyed;
    ComPtr<ID3D11Texture2D> texture;
    ComPtr<IDXGIResource1> resource;
    HANDLE leaked = nullptr;
    const bool ok = own.device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf()) == S_OK &&
                    texture->QueryInterface(resource.GetAddressOf()) == S_OK &&
                    resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, kName, &leaked) == S_OK;
    // _exit skips static destructors and atexit handlers, so the handle is never closed. The exit
    // status reports whether all three calls succeeded.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The checks below are only meaningful if the child exited normally with status 0.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ComPtr<ID3D11Device1> device1;
  ASSERT_EQ(gpu_.device.As(&device1), S_OK);
  ComPtr<ID3D11Texture2D> opened;
  // The dead publisher's object is still there, yet opening by name reports it as not found.
  EXPECT_EQ(device1->OpenSharedResourceByName(kName, DXGI_SHARED_RESOURCE_READ, opened.GetAddressOf()), E_NOT_FOUND);
  auto third = bgra_texture(8, 8, kKeyed);
  // A new publisher takes the name over from the dead one.
  HANDLE third_handle = publish(third.Get());
  EXPECT_NE(third_handle, nullptr);
  CloseHandle(third_handle);
}

TEST_F(SharedTextureTest, HolderOnAnotherThreadMakesAcquireTimeOut) {
  auto texture = bgra_texture(8, 8, kKeyed);
  HANDLE handle = publish(texture.Get());
  ComPtr<ID3D11Device1> device1;
  ASSERT_EQ(gpu_.device.As(&device1), S_OK);
  ComPtr<ID3D11Texture2D> opened;
  // A second texture on the same device, opened from the published object, so the two textures
  // share one keyed mutex.
  ASSERT_EQ(device1->OpenSharedResourceByName(kName, DXGI_SHARED_RESOURCE_READ, opened.GetAddressOf()), S_OK);
  auto reader = mutex_of(opened.Get());
  auto writer = mutex_of(texture.Get());

  ASSERT_EQ(reader->AcquireSync(0, 0), S_OK);
  // The timeout is in milliseconds. The mutex belongs to the shared object, not to a thread or a
  // texture object, so the same thread holding it through the other texture still blocks.
  EXPECT_EQ(writer->AcquireSync(0, 5), WAIT_TIMEOUT) << "same thread, other texture";
  HRESULT from_thread = S_OK;
  // Another thread waits the same 5 ms and times out too. from_thread is read only after join.
  std::thread([&] { from_thread = writer->AcquireSync(0, 5); }).join();
  EXPECT_EQ(from_thread, WAIT_TIMEOUT);
  ASSERT_EQ(reader->ReleaseSync(0), S_OK);
  // Once the reader releases it, the writer can acquire without waiting.
  EXPECT_EQ(writer->AcquireSync(0, 5), S_OK);
  EXPECT_EQ(writer->ReleaseSync(0), S_OK);
  // Key 0 is the only key accepted.
  EXPECT_EQ(writer->AcquireSync(1, 5), E_INVALIDARG) << "only key 0";
  CloseHandle(handle);
}

TEST_F(SharedTextureTest, OpenRefusesAnObjectOthersMayWrite) {
  const std::string name = stand_in::shm_name(kName);
  const std::string path = "/dev/shm" + name;
  // O_EXCL makes the test fail rather than reuse an object that already exists under the name.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  // The mode given to open is masked by the process umask, and fchmod is not, so this sets exactly
  // 0644.
  fchmod(fd, 0644);
  // Sized at 1 MiB so the object is not refused merely for being empty.
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);
  ComPtr<ID3D11Device1> device1;
  ASSERT_EQ(gpu_.device.As(&device1), S_OK);
  ComPtr<ID3D11Texture2D> opened;
  // Mode 0644 is not the owner-only 0600 that publishing produces, and opening it is refused with
  // E_ACCESSDENIED.
  EXPECT_EQ(device1->OpenSharedResourceByName(kName, DXGI_SHARED_RESOURCE_READ, opened.GetAddressOf()), E_ACCESSDENIED);
  // No texture owns this object, so the test removes it itself.
  unlink(path.c_str());
}

TEST(D3d11Names, MapToSharedMemoryNames) {
  // The namespace variable is unset for the first checks and restored when the guard goes out of
  // scope.
  base::ScopedEnvVar space(std::string(stand_in::kNamespaceVariable), std::nullopt);
  // The prefix includes the effective user id, so different users get different object names for
  // the same texture name.
  const std::string prefix = "/tovra." + std::to_string(geteuid()) + ".";
  // The backslash becomes a dot, so the name is a single path component.
  EXPECT_EQ(stand_in::shm_name(u"Global\\Tovra.Frame.v1"), prefix + "Global.Tovra.Frame.v1");
  // A slash becomes a dot as well.
  EXPECT_EQ(stand_in::shm_name(u"a/b"), prefix + "a.b");
  // Characters outside ASCII are written as UTF-8 bytes; é becomes the two bytes C3 A9.
  EXPECT_EQ(stand_in::shm_name(u"caf\u00e9"), prefix + "caf\xc3\xa9");
  // An unpaired high surrogate cannot be converted to UTF-8, and the result is an empty string.
  const char16_t lone_surrogate[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(stand_in::shm_name(lone_surrogate), "");
  EXPECT_EQ(stand_in::shm_name(u""), "");
  // 300 characters is over the length limit, so the result is empty as well.
  EXPECT_EQ(stand_in::shm_name(std::u16string(300, u'x').c_str()), "") << "too long";
  // With the variable set, its value is inserted after the uid prefix, followed by a dot.
  base::ScopedEnvVar other(std::string(stand_in::kNamespaceVariable), "run7");
  EXPECT_EQ(stand_in::shm_name(u"Global\\Tovra.Frame.v1"), prefix + "run7.Global.Tovra.Frame.v1");
}

TEST(D3d11Names, SecurityDescriptorsParseOrSetTheLastError) {
  struct Case {
    const char16_t* sddl;
    bool valid;
  };
  // Two descriptors accepted, one with a protected DACL of three ACEs and one with a single ACE.
  // The refused ones are empty, a DACL with no ACE, an owner only, an ACE with one field too few,
  // a missing closing parenthesis and an unknown ACE type.
  const Case cases[] = {
      {u"D:P(A;;GA;;;SY)(A;;GR;;;LS)(A;;GA;;;OW)", true},
      {u"D:(A;;GA;;;OW)", true},
      {u"", false},
      {u"D:", false},
      {u"O:BA", false},
      {u"D:P(A;;GA;;SY)", false},
      {u"D:P(A;;GA;;;SY", false},
      {u"D:P(X;;GA;;;SY)", false},
  };
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The last argument is null, so no size is returned.
    const BOOL ok = ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &descriptor, nullptr);
    EXPECT_EQ(ok == TRUE, c.valid);
    EXPECT_EQ(descriptor != nullptr, c.valid);
    if (!c.valid) {
      // Every refusal sets the same last-error value.
      EXPECT_EQ(GetLastError(), 87u);
    }
    // Called on every outcome; after a refusal the descriptor is null.
    LocalFree(descriptor);
  }
}

// --- Video processor ---

// Full-precision NV12 to RGB of one pixel.
uint32_t reference_rgb(double y, double u, double v, bool bt709, bool full_range) {
  // Luma weights of red and blue for BT.709 or BT.601. Green's weight is what remains, so the
  // three add up to 1.
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  const double kg = 1.0 - kr - kb;
  double yy = y;
  double cb = u - 128.0;
  double cr = v - 128.0;
  // Studio range stretches luma 16-235 to 0-255 and chroma ±112 to ±127.5. Example: y = 235 gives
  // (235 - 16) * 255 / 219 = 255, and y = 16 gives 0.
  if (!full_range) {
    yy = (y - 16.0) * 255.0 / 219.0;
    cb *= 255.0 / 224.0;
    cr *= 255.0 / 224.0;
  }
  // Rounds to the nearest integer, then clamps to 0-255, because saturated colours can land
  // slightly outside that range.
  auto byte = [](double x) { return static_cast<uint32_t>(std::clamp(std::lround(x), 0L, 255L)); };
  // The inverse YCbCr equations. With cb = cr = 0, r = g = b = yy, so y 128 with neutral chroma
  // gives grey 128 in full range.
  const double r = yy + 2.0 * (1.0 - kr) * cr;
  const double g = yy - 2.0 * kb * (1.0 - kb) / kg * cb - 2.0 * kr * (1.0 - kr) / kg * cr;
  const double b = yy + 2.0 * (1.0 - kb) * cb;
  return bgra(byte(r), byte(g), byte(b));
}

// The video interfaces are queried from the fixture's device and context. A failure is recorded,
// and the member stays empty.
class VideoProcessorTest : public D3d11Test {
 protected:
  VideoProcessorTest() {
    EXPECT_EQ(gpu_.device.As(&video_device_), S_OK);
    EXPECT_EQ(gpu_.context.As(&video_context_), S_OK);
  }

  // The settings of one blit. input is borrowed, not owned. The default stream_space 0x24 splits
  // by space_of into YCbCr_Matrix 1 and Nominal_Range 2, with every other field 0.
  struct Blit {
    ID3D11Texture2D* input;
    uint32_t mip = 0;
    uint32_t slice = 0;
    uint32_t stream_space = 0x24;  // BT.709, 0-255
    uint32_t output_space = 0;
    // A rectangle is only passed to the processor when one is set.
    std::optional<RECT> source;
    std::optional<RECT> dest;
    bool flip_horizontal = false;
    bool flip_vertical = false;
  };

  // Bit 0 is Usage, bit 1 RGB_Range, bit 2 YCbCr_Matrix, bit 3 YCbCr_xvYCC, and bits 4-5
  // Nominal_Range. Example: 0x14 gives YCbCr_Matrix 1 and Nominal_Range 1, with the other fields
  // 0.
  static D3D11_VIDEO_PROCESSOR_COLOR_SPACE space_of(uint32_t bits) {
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE space{};
    space.Usage = bits & 1;
    space.RGB_Range = (bits >> 1) & 1;
    space.YCbCr_Matrix = (bits >> 2) & 1;
    space.YCbCr_xvYCC = (bits >> 3) & 1;
    space.Nominal_Range = (bits >> 4) & 3;
    return space;
  }

  // Builds a fresh enumerator, processor, views and output texture on every call, so no processor
  // state carries over from one blit to the next. The output is a new BGRA texture of the
  // requested size, read back after a single Blt.
  Image blit(const Blit& b, uint32_t out_width, uint32_t out_height) {
    D3D11_TEXTURE2D_DESC in_desc{};
    b.input->GetDesc(&in_desc);
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    content.InputFrameRate = {30, 1};
    content.InputWidth = in_desc.Width;
    content.InputHeight = in_desc.Height;
    content.OutputFrameRate = {30, 1};
    content.OutputWidth = out_width;
    content.OutputHeight = out_height;
    ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
    EXPECT_EQ(video_device_->CreateVideoProcessorEnumerator(&content, enumerator.GetAddressOf()), S_OK);
    ComPtr<ID3D11VideoProcessor> processor;
    EXPECT_EQ(video_device_->CreateVideoProcessor(enumerator.Get(), 0, processor.GetAddressOf()), S_OK);
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_view_desc{};
    in_view_desc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    // MipSlice and ArraySlice pick the input subresource the processor reads.
    in_view_desc.Texture2D = {b.mip, b.slice};
    ComPtr<ID3D11VideoProcessorInputView> in_view;
    EXPECT_EQ(video_device_->CreateVideoProcessorInputView(b.input, enumerator.Get(), &in_view_desc, in_view.GetAddressOf()),
              S_OK);
    auto output = bgra_texture(out_width, out_height);
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC out_view_desc{};
    out_view_desc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    ComPtr<ID3D11VideoProcessorOutputView> out_view;
    EXPECT_EQ(video_device_->CreateVideoProcessorOutputView(output.Get(), enumerator.Get(), &out_view_desc,
                                                            out_view.GetAddressOf()),
              S_OK);
    const auto stream_space = space_of(b.stream_space);
    const auto output_space = space_of(b.output_space);
    video_context_->VideoProcessorSetStreamColorSpace(processor.Get(), 0, &stream_space);
    video_context_->VideoProcessorSetOutputColorSpace(processor.Get(), &output_space);
    if (b.source) video_context_->VideoProcessorSetStreamSourceRect(processor.Get(), 0, TRUE, &*b.source);
    if (b.dest) video_context_->VideoProcessorSetStreamDestRect(processor.Get(), 0, TRUE, &*b.dest);
    // The mirror is set on every blit, with each flip taken from the settings.
    video_context_->VideoProcessorSetStreamMirror(processor.Get(), 0, TRUE, b.flip_horizontal, b.flip_vertical);
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.pInputSurface = in_view.Get();
    // Frame 0, with one enabled stream.
    EXPECT_EQ(video_context_->VideoProcessorBlt(processor.Get(), out_view.Get(), 0, 1, &stream), S_OK);
    return testing::read_bgra(gpu_, output.Get());
  }

  ComPtr<ID3D11VideoDevice> video_device_;
  ComPtr<ID3D11VideoContext1> video_context_;
};

TEST_F(VideoProcessorTest, ConvertsKnownColours) {
  struct Case {
    Yuv yuv;
    uint32_t space;  // stream colour space bits
    uint32_t want;   // 0: computed from the formula
  };
  const Case cases[] = {
      {{0, 128, 128}, 0x24, kBlack},
      {{255, 128, 128}, 0x24, bgra(255, 255, 255)},
      {{128, 128, 128}, 0x24, bgra(128, 128, 128)},
      {{54, 99, 255}, 0x24, bgra(255, 0, 0)},    // BT.709 full-range red
      {{182, 30, 12}, 0x24, bgra(0, 255, 0)},    // green
      {{18, 255, 116}, 0x24, bgra(0, 0, 255)},   // blue
      {{16, 128, 128}, 0x14, kBlack},            // BT.709 studio range black
      {{235, 128, 128}, 0x14, bgra(255, 255, 255)},
      {{81, 90, 240}, 0x24, 0},
      {{81, 90, 240}, 0x20, 0},  // BT.601, full range
      {{81, 90, 240}, 0x14, 0},  // BT.709, studio range
      {{200, 20, 230}, 0x24, 0},
  };
  for (const Case& c : cases) {
    // A uniform 32x16 frame, so every output pixel should be the same colour.
    auto input = testing::make_nv12(gpu_.device.Get(), 32, 16, 1, [&](uint32_t, uint32_t, uint32_t) { return c.yuv; });
    Blit b{input.Get()};
    b.stream_space = c.space;
    const Image image = blit(b, 32, 16);
    // Decodes the same bits as space_of: bit 2 selects BT.709, and Nominal_Range 2 means full
    // range.
    const bool bt709 = (c.space & 0x4) != 0;
    const bool full = ((c.space >> 4) & 3) == 2;
    const uint32_t want = c.want ? c.want : reference_rgb(c.yuv.y, c.yuv.u, c.yuv.v, bt709, full);
    // Both corners and one inner pixel, so edge handling and interior use the same conversion.
    for (uint32_t p : {image.at(0, 0), image.at(31, 15), image.at(17, 9)}) {
      EXPECT_LE(channel_distance(p, want), 1u)
          << "yuv " << int(c.yuv.y) << "," << int(c.yuv.u) << "," << int(c.yuv.v) << " space " << c.space << ": got "
          << std::hex << p << " want " << want;
    }
  }
}

TEST_F(VideoProcessorTest, BgraInputKeepsItsColoursAndStudioOutputNarrowsThem) {
  auto input = testing::make_bgra(gpu_.device.Get(), 40, 20, 1, 1,
                                  [](uint32_t, uint32_t x, uint32_t) { return x < 20 ? bgra(10, 200, 255, 7) : bgra(0, 0, 0); });
  Blit b{input.Get()};
  b.stream_space = 0x10;  // 16-235 nominal range, which RGB input ignores
  Image image = blit(b, 40, 20);
  // Same size, same range: the pixel comes through exactly, alpha included.
  EXPECT_EQ(image.at(5, 5), bgra(10, 200, 255, 7));
  EXPECT_EQ(image.at(35, 5), kBlack);

  // 0x2 sets RGB_Range to 1.
  b.output_space = 0x2;  // studio-range RGB out
  image = blit(b, 40, 20);
  // Studio range maps 0-255 to 16-235: black becomes 16 in every channel.
  EXPECT_LE(channel_distance(image.at(35, 5), bgra(16, 16, 16)), 1u);
  // 10 * 219 / 255 + 16 ≈ 24.6 → 25, 200 becomes ≈187.8 → 188, and 255 becomes 235. Alpha stays 7.
  EXPECT_LE(channel_distance(image.at(5, 5), bgra(25, 188, 235, 7)), 1u);
}

struct StretchCase {
  uint32_t width;
  uint32_t height;
  bool mirror;
};
// gtest finds this PrintTo through argument-dependent lookup and uses it to name parameter values
// in its output.
void PrintTo(const StretchCase& c, std::ostream* os) { *os << c.width << "x" << c.height << (c.mirror ? " mirrored" : ""); }

class StretchTest : public VideoProcessorTest, public ::testing::WithParamInterface<StretchCase> {};

// The input's left half is red and its right half green, its top rows a little darker, so
// an output of the whole frame shows where every part of the input landed.
TEST_P(StretchTest, FillsTheWholeOutputMirroredOnlyLeftToRight) {
  const StretchCase& c = GetParam();
  const Yuv red{54, 99, 255};
  const Yuv green{182, 30, 12};
  const Yuv dark{20, 128, 128};
  auto input = testing::make_nv12(gpu_.device.Get(), c.width, c.height, 1, [&](uint32_t, uint32_t x, uint32_t y) {
    // The top quarter of the input is the dark band; below it, the halves split at the middle
    // column.
    if (y < c.height / 4) return dark;
    return x < c.width / 2 ? red : green;
  });
  Blit b{input.Get()};
  b.flip_horizontal = c.mirror;
  // Every input is 16:9, so the top quarter lands on output rows 0-269 whatever the input size.
  // For 1280x720, 180 rows × 1.5 = 270.
  const Image image = blit(b, 1920, 1080);
  const uint32_t left = c.mirror ? kGreenPixel : kRedPixel;
  const uint32_t right = c.mirror ? kRedPixel : kGreenPixel;
  // The dark band's Y 20 with neutral chroma, converted in full-range BT.709.
  const uint32_t gray = reference_rgb(20, 128, 128, true, true);
  // Rows 280 and below lie past the dark band's 270 rows. Columns stop at 940 and restart at 980,
  // keeping clear of the seam at 960, where bilinear sampling blends the two halves.
  for (uint32_t y : {280u, 500u, 1079u}) {
    for (uint32_t x : {0u, 100u, 940u}) EXPECT_LE(channel_distance(image.at(x, y), left), 2u) << x << "," << y;
    for (uint32_t x : {980u, 1500u, 1919u}) EXPECT_LE(channel_distance(image.at(x, y), right), 2u) << x << "," << y;
  }
  for (uint32_t x : {0u, 960u, 1919u}) {
    // Row 0 must show the dark band, so there is no vertical flip.
    EXPECT_LE(channel_distance(image.at(x, 0), gray), 2u) << "top row stays on top";
    EXPECT_LE(channel_distance(image.at(x, 260), gray), 2u);
  }
  // No bars: every pixel came from the input.
  for (uint32_t y = 0; y < 1080; y += 7) {
    // Steps of 7 rows and 13 columns cover the frame with no pixel left at kBlack, so the output
    // carries no bars.
    for (uint32_t x = 0; x < 1920; x += 13) ASSERT_NE(image.at(x, y), kBlack) << x << "," << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StretchTest,
                         ::testing::Values(StretchCase{1280, 720, false}, StretchCase{1280, 720, true},
                                           StretchCase{3840, 2160, false}, StretchCase{3840, 2160, true},
                                           StretchCase{1920, 1080, true}, StretchCase{640, 360, true}));

// Bilinear sampling at pixel centres in full precision, the model the processor follows.
double sample(const std::vector<double>& plane, uint32_t width, uint32_t height, double sx, double sy) {
  // Clamps the coordinate into [0, n - 1], so positions past an edge repeat the edge sample. It
  // returns the integer index and writes the fraction through frac.
  auto clamp_index = [](double s, uint32_t n, double* frac) {
    s = std::clamp(s, 0.0, static_cast<double>(n - 1));
    const double i = std::floor(s);
    *frac = s - i;
    return static_cast<uint32_t>(i);
  };
  double fx = 0;
  double fy = 0;
  const uint32_t x0 = clamp_index(sx, width, &fx);
  const uint32_t y0 = clamp_index(sy, height, &fy);
  // At the last sample the right or lower neighbour is clamped to the same sample, so the weights
  // still add up to 1.
  const uint32_t x1 = std::min(x0 + 1, width - 1);
  const uint32_t y1 = std::min(y0 + 1, height - 1);
  auto at = [&](uint32_t x, uint32_t y) { return plane[static_cast<size_t>(y) * width + x]; };
  // Blends horizontally in both rows, then vertically. Example: sx = 2.25, sy = 0 gives 0.75 of
  // sample 2 plus 0.25 of sample 3 in row 0.
  return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
}

struct ScaleCase {
  uint32_t in_width;
  uint32_t in_height;
  uint32_t out_width;
  uint32_t out_height;
  bool mirror;
};
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.in_width << "x" << c.in_height << " to " << c.out_width << "x" << c.out_height << (c.mirror ? " mirrored" : ""); }

class ScaleAccuracyTest : public VideoProcessorTest,
                          public ::testing::WithParamInterface<std::tuple<ScaleCase, bool>> {
 protected:
  // The kernel switch is global, so it is turned back on after each test whatever the test set it
  // to.
  ~ScaleAccuracyTest() override { convert::set_wide_kernels(true); }
};

// Random pictures against the full-precision model, so every kernel path (wide and narrow
// steps, upscaling and downscaling, row edges) is held to the same answer.
TEST_P(ScaleAccuracyTest, MatchesBilinearReference) {
  const ScaleCase& c = std::get<0>(GetParam());
  // The second parameter chooses whether the wide kernels run.
  convert::set_wide_kernels(std::get<1>(GetParam()));
  // Seeded from the sizes, so each case always gets the same picture.
  std::mt19937 random(c.in_width * 31 + c.out_width);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<double> luma(static_cast<size_t>(c.in_width) * c.in_height);
  // Chroma planes are half the width and half the height, rounded down.
  std::vector<double> u(static_cast<size_t>(c.in_width / 2) * (c.in_height / 2));
  std::vector<double> v(u.size());
  for (double& x : luma) x = byte(random);
  for (size_t i = 0; i < u.size(); ++i) {
    u[i] = byte(random);
    v[i] = byte(random);
  }
  auto input = testing::make_nv12(gpu_.device.Get(), c.in_width, c.in_height, 1, [&](uint32_t, uint32_t x, uint32_t y) {
    // Each 2x2 luma block shares the chroma sample at (x / 2, y / 2).
    const size_t ci = static_cast<size_t>(y / 2) * (c.in_width / 2) + x / 2;
    return Yuv{static_cast<uint8_t>(luma[static_cast<size_t>(y) * c.in_width + x]), static_cast<uint8_t>(u[ci]),
               static_cast<uint8_t>(v[ci])};
  });
  Blit b{input.Get()};
  b.flip_horizontal = c.mirror;
  const Image image = blit(b, c.out_width, c.out_height);
  uint32_t worst = 0;
  for (uint32_t y = 0; y < c.out_height; ++y) {
    for (uint32_t x = 0; x < c.out_width; ++x) {
      // When mirrored, output column x shows the position of column out_width - 1 - x.
      const uint32_t ux = c.mirror ? c.out_width - 1 - x : x;
      // Maps the output pixel's centre into input coordinates. Example, 64 to 96: x = 0 gives 0.5
      // * 64 / 96 ≈ 0.333.
      const double px = (ux + 0.5) * c.in_width / c.out_width;
      const double py = (y + 0.5) * c.in_height / c.out_height;
      // Subtracting 0.5 turns a position into a sample index. 0.333 becomes -0.167, which clamps
      // to sample 0.
      const double yy = sample(luma, c.in_width, c.in_height, px - 0.5, py - 0.5);
      // Chroma sample j is centred at luma position 2j + 1, so px / 2 - 0.5 is its index. Example:
      // px = 3 gives exactly chroma sample 1.
      const double uu = sample(u, c.in_width / 2, c.in_height / 2, px / 2 - 0.5, py / 2 - 0.5);
      const double vv = sample(v, c.in_width / 2, c.in_height / 2, px / 2 - 0.5, py / 2 - 0.5);
      const uint32_t d = channel_distance(image.at(x, y), reference_rgb(yy, uu, vv, true, true));
      worst = std::max(worst, d);
      // Any channel more than 3 away stops the test at the first such pixel.
      ASSERT_LE(d, 3u) << "at " << x << "," << y;
    }
  }
  EXPECT_LE(worst, 3u);
}

TEST_P(ScaleAccuracyTest, BgraMatchesBilinearReference) {
  const ScaleCase& c = std::get<0>(GetParam());
  convert::set_wide_kernels(std::get<1>(GetParam()));
  std::mt19937 random(c.in_height * 17 + c.out_height);
  // Full 32-bit words, so all four channels, alpha included, are random.
  std::uniform_int_distribution<uint32_t> word;
  std::vector<uint32_t> pixels(static_cast<size_t>(c.in_width) * c.in_height);
  for (uint32_t& p : pixels) p = word(random);
  auto input = testing::make_bgra(gpu_.device.Get(), c.in_width, c.in_height, 1, 1, [&](uint32_t, uint32_t x, uint32_t y) {
    return pixels[static_cast<size_t>(y) * c.in_width + x];
  });
  Blit b{input.Get()};
  // 0x10 only sets Nominal_Range, which BGRA input ignores, so input and output are both
  // full-range RGB.
  b.stream_space = 0x10;
  b.flip_horizontal = c.mirror;
  const Image image = blit(b, c.out_width, c.out_height);
  std::vector<double> channel(pixels.size());
  for (int ch = 0; ch < 4; ++ch) {
    // Takes channel ch from bits 8ch to 8ch + 7. Each channel is checked against the bilinear
    // model on its own.
    for (size_t i = 0; i < pixels.size(); ++i) channel[i] = (pixels[i] >> (8 * ch)) & 0xFF;
    for (uint32_t y = 0; y < c.out_height; ++y) {
      for (uint32_t x = 0; x < c.out_width; ++x) {
        const uint32_t ux = c.mirror ? c.out_width - 1 - x : x;
        const double px = (ux + 0.5) * c.in_width / c.out_width - 0.5;
        const double py = (y + 0.5) * c.in_height / c.out_height - 0.5;
        const double want = sample(channel, c.in_width, c.in_height, px, py);
        const double got = (image.at(x, y) >> (8 * ch)) & 0xFF;
        ASSERT_LE(std::abs(got - want), 2.0) << "channel " << ch << " at " << x << "," << y;
      }
    }
  }
}

// Eight sizes, each with wide kernels on and off: upscaling, same size, downscaling, odd ratios
// and a 2x2 input.
INSTANTIATE_TEST_SUITE_P(SizesAndKernels, ScaleAccuracyTest,
                         ::testing::Combine(::testing::Values(ScaleCase{64, 48, 96, 72, false},
                                                              ScaleCase{64, 48, 96, 72, true},
                                                              ScaleCase{96, 40, 96, 40, false},
                                                              ScaleCase{96, 40, 96, 40, true},
                                                              ScaleCase{128, 64, 40, 22, false},
                                                              ScaleCase{128, 64, 50, 30, true},
                                                              ScaleCase{18, 10, 203, 57, true},
                                                              ScaleCase{2, 2, 33, 17, false}),
                                            ::testing::Bool()));

// NV12 blits whose luma is not rescaled (as every 1080p picture written into the frame
// texture): the AVX-512 kernels give the AVX2 kernels' bytes, mirrored or not, in full and
// studio range, with rows whose width leaves a remainder for the narrower steps.
TEST_F(VideoProcessorTest, WidestNv12KernelsGiveTheWideKernelsBytes) {
  struct Case {
    uint32_t width;
    uint32_t height;
    uint32_t stream_space;
    bool flip_horizontal;
  };
  // Widths of 192, 150 and 86 leave different remainders for the narrower steps. 0x04 sets only
  // YCbCr_Matrix, so Nominal_Range is 0 there.
  const Case cases[] = {{192, 36, 0x24, false}, {192, 36, 0x24, true}, {150, 22, 0x04, false}, {150, 22, 0x04, true},
                        {86, 10, 0x24, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " space " << c.stream_space << " flip "
                                      << c.flip_horizontal);
    // Seeded per case, so the two blits read the same picture and only the kernel choice differs.
    std::mt19937 random(c.width + c.stream_space);
    auto input = testing::make_nv12(gpu_.device.Get(), c.width, c.height, 1, [&](uint32_t, uint32_t, uint32_t) {
      return Yuv{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()), static_cast<uint8_t>(random())};
    });
    Blit b{input.Get()};
    b.stream_space = c.stream_space;
    b.flip_horizontal = c.flip_horizontal;
    convert::set_widest_kernels(false);
    const Image avx2 = blit(b, c.width, c.height);
    convert::set_widest_kernels(true);
    // The same settings with only the widest-kernel switch changed. It is left on once the case is
    // done.
    const Image widest = blit(b, c.width, c.height);
    for (uint32_t y = 0; y < c.height; ++y) {
      // Exact equality, not a tolerance: the two kernels must produce the same bytes.
      for (uint32_t x = 0; x < c.width; ++x) ASSERT_EQ(widest.at(x, y), avx2.at(x, y)) << "at " << x << "," << y;
    }
  }
}

// A processor keeps the sampling tables of its last NV12 blit for the next one of the same
// geometry: a run of blits of changing geometries (and a BGRA blit, which takes the same
// buffers) through one scratch gives, blit by blit, what a fresh scratch gives.
TEST(ConvertTest, BlitsThroughOneScratchMatchBlitsThroughFreshOnes) {
  constexpr uint32_t kWidth = 96;
  constexpr uint32_t kHeight = 54;
  // Calls convert::scale_convert directly without a device. The pitch comes from row_pitch for 96
  // × 4 bytes.
  const size_t pitch = convert::row_pitch(kWidth * 4);
  std::mt19937 random(5);
  // The NV12 buffer holds 54 luma rows, then 27 interleaved chroma rows at the same pitch.
  std::vector<uint8_t> nv12(pitch * (kHeight + kHeight / 2));
  std::vector<uint8_t> bgra(pitch * kHeight);
  for (uint8_t& b : nv12) b = static_cast<uint8_t>(random());
  for (uint8_t& b : bgra) b = static_cast<uint8_t>(random());
  struct Case {
    bool nv12;
    convert::Rect source;
    uint32_t out_width;
    uint32_t out_height;
    convert::Rect dest;
    bool flip;
    bool wide;
    // Cases that do not set it keep full-range output.
    convert::Range out_range = convert::Range::Full;
  };
  // Identical cases in a row test taking the kept tables again. Each case after them changes one
  // thing (flip, kernels, source rectangle, output size, a destination partly off the target, BGRA
  // instead of NV12), which must not reuse tables built for another geometry.
  const Case cases[] = {
      {true, {0, 0, 96, 54}, 96, 54, {0, 0, 96, 54}, false, true},
      {true, {0, 0, 96, 54}, 96, 54, {0, 0, 96, 54}, false, true},
      {true, {0, 0, 96, 54}, 96, 54, {0, 0, 96, 54}, true, true},
      {true, {0, 0, 96, 54}, 96, 54, {0, 0, 96, 54}, true, false},
      {true, {4, 2, 90, 50}, 96, 54, {0, 0, 96, 54}, false, true},
      {true, {0, 0, 96, 54}, 64, 36, {0, 0, 64, 36}, false, true},
      {true, {0, 0, 96, 54}, 96, 54, {-8, 3, 80, 50}, false, true},
      {false, {0, 0, 96, 54}, 64, 36, {0, 0, 64, 36}, false, true},
      {true, {0, 0, 96, 54}, 96, 54, {0, 0, 96, 54}, false, true},
      // BGRA in weights of multiples of 64 (pair tables), then what may not take them again:
      // a mirror, another range, other kernels, NV12 of the same rectangles, other weights.
      {false, {0, 0, 96, 54}, 64, 36, {0, 0, 64, 36}, false, true},
      {false, {0, 0, 96, 54}, 64, 36, {0, 0, 64, 36}, false, true},
      {false, {0, 0, 96, 54}, 64, 36, {0, 0, 64, 36}, true, true},
      {false, {0, 0, 96, 54}, 64, 36, {0, 0, 64, 36}, true, true, convert::Range::Studio},
      {false, {0, 0, 96, 54}, 64, 36, {0, 0, 64, 36}, true, true, convert::Range::Studio},
      {false, {0, 0, 96, 54}, 64, 36, {0, 0, 64, 36}, true, false},
      {true, {0, 0, 96, 54}, 64, 36, {0, 0, 64, 36}, true, true},
      {false, {0, 0, 96, 54}, 64, 36, {0, 0, 64, 36}, true, true},
      {false, {0, 0, 96, 54}, 50, 30, {0, 0, 50, 30}, true, true},
      {false, {0, 0, 96, 54}, 50, 30, {0, 0, 50, 30}, true, true},
  };
  // Kept across all cases. This is the scratch whose cached tables are under test.
  convert::Scratch kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "nv12 " << c.nv12 << " to " << c.out_width << "x" << c.out_height
                                      << " flip " << c.flip << " wide " << c.wide << " studio "
                                      << (c.out_range == convert::Range::Studio));
    convert::set_wide_kernels(c.wide);
    convert::Source source;
    source.nv12 = c.nv12;
    source.plane0 = c.nv12 ? nv12.data() : bgra.data();
    // Points at the NV12 chroma even for BGRA input.
    source.plane1 = nv12.data() + pitch * kHeight;
    source.pitch = pitch;
    source.chroma_pitch = pitch;
    source.width = kWidth;
    source.height = kHeight;
    source.rect = c.source;
    const size_t out_pitch = convert::row_pitch(c.out_width * 4);
    // Both outputs start at zero and are compared whole, padding included, so a write outside the
    // rectangle in either run would show.
    std::vector<uint8_t> reused(out_pitch * c.out_height);
    std::vector<uint8_t> fresh(reused.size());
    convert::Target target;
    target.pitch = out_pitch;
    target.width = c.out_width;
    target.height = c.out_height;
    target.rect = c.dest;
    target.flip_horizontal = c.flip;
    target.rgb_range = c.out_range;
    target.pixels = reused.data();
    convert::scale_convert(source, target, kept);
    convert::Scratch scratch;
    target.pixels = fresh.data();
    // The same source and target through a new scratch, into the second buffer.
    convert::scale_convert(source, target, scratch);
    // The kept scratch must give the same bytes as a new one, case by case.
    EXPECT_EQ(reused, fresh);
  }
  convert::set_wide_kernels(true);
}

// The wide kernels of BGRA input give the plain kernels' bytes, and a blit of one source
// pixel per output pixel within one range gives the source pixels themselves.
TEST_F(VideoProcessorTest, BgraKernelsGiveTheSameBytes) {
  struct Case {
    uint32_t in_width;
    uint32_t in_height;
    uint32_t out_width;
    uint32_t out_height;
    uint32_t stream_space;
    uint32_t output_space;
    bool flip_horizontal;
    bool flip_vertical;
    std::optional<RECT> source;
    std::optional<RECT> dest;
  };
  const Case cases[] = {
      {301, 171, 200, 114, 0x10, 0, false, false, {}, {}},  // the camera's 1080p to 720p, smaller
      // Weights that are all multiples of 64: exactly 3:2 as from 1080p to 720p (rows of
      // outputs not a multiple of 8, mirrored, cut by the target's edges), 2:1 and 1:2.
      {195, 108, 130, 72, 0x10, 0, false, false, {}, {}},
      {192, 108, 128, 72, 0x10, 0, true, true, {}, {}},
      {192, 108, 128, 72, 0x12, 0x2, true, false, {}, RECT{-6, 3, 122, 75}},
      {96, 40, 48, 20, 0x10, 0, false, false, {}, {}},
      {48, 20, 96, 40, 0x10, 0, true, false, {}, {}},
      {64, 48, 97, 73, 0x12, 0, true, false, {}, {}},       // studio to full range
      {128, 64, 40, 22, 0x10, 0x2, false, true, RECT{3, 2, 120, 60}, {}},
      {96, 40, 96, 40, 0x10, 0, false, false, {}, {}},
      {96, 40, 96, 40, 0x12, 0x2, true, false, {}, {}},
      {96, 40, 96, 40, 0x10, 0, true, true, {}, {}},
      {64, 48, 64, 48, 0x10, 0, true, false, {}, RECT{-5, 3, 59, 51}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_width << "x" << c.in_height << " to " << c.out_width << "x"
                                      << c.out_height << " flips " << c.flip_horizontal << c.flip_vertical);
    std::mt19937 random(c.in_width * 7 + c.out_height);
    std::uniform_int_distribution<uint32_t> word;
    std::vector<uint32_t> pixels(static_cast<size_t>(c.in_width) * c.in_height);
    for (uint32_t& p : pixels) p = word(random);
    auto input = testing::make_bgra(gpu_.device.Get(), c.in_width, c.in_height, 1, 1,
                                    [&](uint32_t, uint32_t x, uint32_t y) { return pixels[y * c.in_width + x]; });
    Blit b{input.Get()};
    b.stream_space = c.stream_space;
    b.output_space = c.output_space;
    b.flip_horizontal = c.flip_horizontal;
    b.flip_vertical = c.flip_vertical;
    b.source = c.source;
    b.dest = c.dest;
    // Three kernel settings: plain (wide off), avx2 (wide on, widest off) and wide (both on). Both
    // comparisons are exact, against the plain result.
    convert::set_wide_kernels(false);
    const Image plain = blit(b, c.out_width, c.out_height);
    convert::set_wide_kernels(true);
    convert::set_widest_kernels(false);
    const Image avx2 = blit(b, c.out_width, c.out_height);
    convert::set_widest_kernels(true);
    const Image wide = blit(b, c.out_width, c.out_height);
    for (uint32_t y = 0; y < c.out_height; ++y) {
      for (uint32_t x = 0; x < c.out_width; ++x) {
        ASSERT_EQ(avx2.at(x, y), plain.at(x, y)) << "at " << x << "," << y;
        ASSERT_EQ(wide.at(x, y), plain.at(x, y)) << "at " << x << "," << y;
      }
    }
    // Compares the RGB_Range bits of the stream and output spaces.
    const bool same_range = ((c.stream_space >> 1) & 1) == ((c.output_space >> 1) & 1);
    // The pixel-for-pixel check below only applies to same-size blits within one range.
    if (c.in_width != c.out_width || c.in_height != c.out_height || !same_range) continue;
    // Without a destination rectangle, the whole output frame is the destination.
    const RECT dest = c.dest.value_or(RECT{0, 0, static_cast<int32_t>(c.out_width), static_cast<int32_t>(c.out_height)});
    // Only the part of the destination inside the output is checked.
    for (int32_t y = std::max<int32_t>(dest.top, 0); y < std::min<int32_t>(dest.bottom, c.out_height); ++y) {
      for (int32_t x = std::max<int32_t>(dest.left, 0); x < std::min<int32_t>(dest.right, c.out_width); ++x) {
        // Input column for output column x, counted from the destination's left edge, or from its
        // right edge when mirrored. Example: dest {-5, 3, 59, 51} gives x = 0 → u = 5 unmirrored,
        // 58 mirrored.
        const int32_t u = c.flip_horizontal ? dest.right - 1 - x : x - dest.left;
        const int32_t v = c.flip_vertical ? dest.bottom - 1 - y : y - dest.top;
        ASSERT_EQ(wide.at(x, y), pixels[v * c.in_width + u]) << "at " << x << "," << y;
      }
    }
  }
}

TEST_F(VideoProcessorTest, ReadsTheMipAndSliceOfItsInputView) {
  const uint32_t mips = 3;
  // Each subresource index gets its own colour, so the colour read back shows which subresource
  // was sampled.
  auto colour_of = [](uint32_t sub) { return bgra(20 * sub, 255 - 20 * sub, 100); };
  auto input = testing::make_bgra(gpu_.device.Get(), 64, 32, mips, 4,
                                  [&](uint32_t sub, uint32_t, uint32_t) { return colour_of(sub); });
  for (uint32_t slice = 0; slice < 4; ++slice) {
    for (uint32_t mip = 0; mip < mips; ++mip) {
      Blit b{input.Get(), mip, slice};
      b.stream_space = 0x10;
      // Each subresource is one colour, so scaling to 48x24 does not change the pixel checked.
      const Image image = blit(b, 48, 24);
      // D3D11CalcSubresource gives mip + slice × mips. Example: mip 2 of slice 1 is subresource 5,
      // which is bgra(100, 155, 100).
      EXPECT_EQ(image.at(47, 23), colour_of(D3D11CalcSubresource(mip, slice, mips))) << mip << "/" << slice;
    }
  }
  auto nv12 = testing::make_nv12(gpu_.device.Get(), 32, 16, 8, [](uint32_t slice, uint32_t, uint32_t) {
    return Yuv{static_cast<uint8_t>(slice * 30), 128, 128};
  });
  // Slice 5 has Y = 150 with neutral chroma. With the default full-range BT.709 stream, that is
  // grey 150.
  const Image image = blit({nv12.Get(), 0, 5}, 32, 16);
  EXPECT_LE(channel_distance(image.at(3, 3), bgra(150, 150, 150)), 1u);
}

// A decoder's picture in memory of its own, handed over without a copy: 4:2:0 planar rows
// with no padding past them, so a read beyond a row's end would leave the allocation.
TEST_F(VideoProcessorTest, DecodedPictureInItsOwnMemoryReadsLikeAnNv12Texture) {
  constexpr uint32_t kWidth = 64;
  constexpr uint32_t kHeight = 36;
  auto colour = [](uint32_t x, uint32_t y) {
    return Yuv{static_cast<uint8_t>(x * 3 + y * 2), static_cast<uint8_t>(40 + x * 2), static_cast<uint8_t>(220 - y * 3)};
  };
  // Planes are packed tightly: the luma pitch is the width, and the chroma pitch is half the
  // width.
  std::vector<uint8_t> luma(kWidth * kHeight);
  std::vector<uint8_t> u(kWidth / 2 * kHeight / 2);
  std::vector<uint8_t> v(u.size());
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const Yuv c = colour(x, y);
      luma[y * kWidth + x] = c.y;
      // Each chroma sample takes the colour at the even coordinates of its 2x2 block.
      if (x % 2 == 0 && y % 2 == 0) {
        u[y / 2 * (kWidth / 2) + x / 2] = c.u;
        v[y / 2 * (kWidth / 2) + x / 2] = c.v;
      }
    }
  }
  stand_in::PlanarPicture picture;
  picture.y = luma.data();
  picture.y_pitch = kWidth;
  picture.u = u.data();
  picture.v = v.data();
  picture.chroma_pitch = kWidth / 2;
  picture.width = kWidth;
  picture.height = kHeight;
  int released = 0;
  ComPtr<ID3D11Texture2D> wrapped;
  // The callback counts how often the decoder's memory is handed back. Nothing is copied into the
  // texture.
  ASSERT_EQ(stand_in::wrap_decoded_picture(gpu_.device.Get(), picture, [&] { ++released; }, wrapped.GetAddressOf()),
            S_OK);
  auto reference = testing::make_nv12(gpu_.device.Get(), kWidth, kHeight, 1,
                                      [&](uint32_t, uint32_t x, uint32_t y) { return colour(x, y); });
  D3D11_TEXTURE2D_DESC desc{};
  wrapped->GetDesc(&desc);
  EXPECT_EQ(desc.Format, DXGI_FORMAT_NV12);
  EXPECT_EQ(desc.Width, kWidth);
  EXPECT_EQ(desc.Height, kHeight);
  EXPECT_EQ(desc.ArraySize, 1u);
  EXPECT_NE(desc.BindFlags & D3D11_BIND_DECODER, 0u);

  // The video processor reads it as it reads the same picture in an NV12 texture, scaled and
  // mirrored alike.
  for (const auto& [width, height] : {std::pair{kWidth, kHeight}, std::pair{150u, 77u}, std::pair{40u, 20u}}) {
    Blit from_wrapped{wrapped.Get()};
    from_wrapped.flip_horizontal = true;
    Blit from_reference{reference.Get()};
    from_reference.flip_horizontal = true;
    EXPECT_EQ(blit(from_wrapped, width, height).pixels, blit(from_reference, width, height).pixels)
        << width << "x" << height;
  }

  // Copies put the chroma where NV12 keeps it.
  auto copy = testing::make_nv12(gpu_.device.Get(), kWidth, kHeight, 1, [](uint32_t, uint32_t, uint32_t) {
    return Yuv{0, 0, 0};
  });
  // Copying into an NV12 texture interleaves the separate U and V planes into U,V pairs.
  gpu_.context->CopyResource(copy.Get(), wrapped.Get());
  D3D11_MAPPED_SUBRESOURCE got{};
  D3D11_MAPPED_SUBRESOURCE want{};
  ASSERT_EQ(stand_in::decoder_surface(copy.Get(), 0, &got), S_OK);
  ASSERT_EQ(stand_in::decoder_surface(reference.Get(), 0, &want), S_OK);
  // 36 luma rows and 18 chroma rows. kWidth bytes of a chroma row are its 32 U,V pairs.
  for (uint32_t row = 0; row < kHeight + kHeight / 2; ++row) {
    EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(got.pData) + row * got.RowPitch,
                          static_cast<const uint8_t*>(want.pData) + row * want.RowPitch, kWidth),
              0)
        << "row " << row;
  }
  auto part = testing::make_nv12(gpu_.device.Get(), 16, 8, 1, [](uint32_t, uint32_t, uint32_t) { return Yuv{0, 0, 0}; });
  // A 16x8 region with left 10, top 6, right 26, bottom 14 over one depth slice.
  const D3D11_BOX box{10, 6, 0, 26, 14, 1};
  gpu_.context->CopySubresourceRegion(part.Get(), 0, 0, 0, 0, wrapped.Get(), 0, &box);
  ASSERT_EQ(stand_in::decoder_surface(part.Get(), 0, &got), S_OK);
  const auto* part_luma = static_cast<const uint8_t*>(got.pData);
  const uint8_t* part_chroma = part_luma + got.RowPitch * 8;
  // Pixel (5, 3) of the part is source pixel (15, 9).
  EXPECT_EQ(part_luma[3 * got.RowPitch + 5], colour(15, 9).y);
  // Chroma row 1 of the part covers its rows 2-3, which are source rows 8-9. Bytes 4-5 are the
  // pair of part columns 4-5, which are source columns 14-15. Chroma was taken at even
  // coordinates, so the expected colour is colour(14, 8).
  EXPECT_EQ(part_chroma[1 * got.RowPitch + 4], colour(14, 8).u);
  EXPECT_EQ(part_chroma[1 * got.RowPitch + 5], colour(14, 8).v);

  // The decoder's memory is never written, and goes back when the last reference does.
  EXPECT_EQ(stand_in::decoder_surface(wrapped.Get(), 0, &got), E_INVALIDARG);
  {
    base::DiagnosticCapture capture;
    // Writes into a texture that holds a decoder's picture are dropped and logged.
    gpu_.context->CopyResource(wrapped.Get(), reference.Get());
    EXPECT_TRUE(capture.contains("CopyResource dropped: texture holds a decoder's picture"));
  }
  // The decoder's luma buffer is unchanged after the dropped copy.
  EXPECT_EQ(luma[0], colour(0, 0).y);
  EXPECT_EQ(released, 0);
  wrapped = nullptr;
  // The release callback runs once, when the last reference goes.
  EXPECT_EQ(released, 1);
}

TEST_F(VideoProcessorTest, RectanglesCropTheSourceAndLeaveABackground) {
  auto input = testing::make_bgra(gpu_.device.Get(), 40, 40, 1, 1,
                                  [](uint32_t, uint32_t x, uint32_t) { return x < 20 ? kRedPixel : kGreenPixel; });
  Blit b{input.Get()};
  // Stream space 0 for BGRA input.
  b.stream_space = 0;
  // A 20x40 source area is drawn into a 20x20 destination, so only the vertical axis is squeezed.
  b.source = RECT{20, 0, 40, 40};  // the green half only
  b.dest = RECT{10, 5, 30, 25};
  const Image image = blit(b, 40, 30);
  // The destination's first and last pixels show the green half.
  EXPECT_EQ(image.at(10, 5), kGreenPixel);
  EXPECT_EQ(image.at(29, 24), kGreenPixel);
  // Each pixel just outside an edge of the destination keeps the background.
  EXPECT_EQ(image.at(9, 5), kBlack);
  EXPECT_EQ(image.at(30, 24), kBlack);
  EXPECT_EQ(image.at(15, 4), kBlack);
  EXPECT_EQ(image.at(15, 25), kBlack);
}

TEST_F(VideoProcessorTest, BlitIntoAKeyedTextureWithoutItsMutexIsDropped) {
  // This fixture is not SharedTextureTest, so it makes its own shared namespace for the keyed
  // output texture.
  testing::ScopedSharedNamespace space;
  auto input = testing::make_bgra(gpu_.device.Get(), 8, 8, 1, 1, [](uint32_t, uint32_t, uint32_t) { return kRedPixel; });
  auto output = bgra_texture(8, 8, D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE);
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
  // The chained assignment sets all four sizes to 8.
  content.InputWidth = content.InputHeight = content.OutputWidth = content.OutputHeight = 8;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
  ASSERT_EQ(video_device_->CreateVideoProcessorEnumerator(&content, enumerator.GetAddressOf()), S_OK);
  ComPtr<ID3D11VideoProcessor> processor;
  ASSERT_EQ(video_device_->CreateVideoProcessor(enumerator.Get(), 0, processor.GetAddressOf()), S_OK);
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_desc{};
  in_desc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC out_desc{};
  out_desc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  ComPtr<ID3D11VideoProcessorInputView> in_view;
  ComPtr<ID3D11VideoProcessorOutputView> out_view;
  ASSERT_EQ(video_device_->CreateVideoProcessorInputView(input.Get(), enumerator.Get(), &in_desc, in_view.GetAddressOf()), S_OK);
  ASSERT_EQ(video_device_->CreateVideoProcessorOutputView(output.Get(), enumerator.Get(), &out_desc, out_view.GetAddressOf()),
            S_OK);
  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = TRUE;
  stream.pInputSurface = in_view.Get();
  base::DiagnosticCapture capture;
  // The blit still returns S_OK. The drop shows only in the counter and the untouched output.
  EXPECT_EQ(video_context_->VideoProcessorBlt(processor.Get(), out_view.Get(), 0, 1, &stream), S_OK);
  EXPECT_EQ(stand_in::call_count(stand_in::Call::DroppedCommand), 1u);
  ComPtr<IDXGIKeyedMutex> mutex;
  ASSERT_EQ(output->QueryInterface(mutex.GetAddressOf()), S_OK);
  ASSERT_EQ(mutex->AcquireSync(0, 0), S_OK);
  // Read while holding the mutex: the output is still zero as created, so the dropped blit wrote
  // nothing.
  EXPECT_EQ(testing::read_bgra(gpu_, output.Get()).at(4, 4), 0u) << "still as created";
  // With the mutex held, the same blit goes through.
  EXPECT_EQ(video_context_->VideoProcessorBlt(processor.Get(), out_view.Get(), 0, 1, &stream), S_OK);
  EXPECT_EQ(testing::read_bgra(gpu_, output.Get()).at(4, 4), kRedPixel);
  ASSERT_EQ(mutex->ReleaseSync(0), S_OK);
}

// Memory of the caller's whose last byte a page that cannot be touched follows.
class GuardedMemory {
 public:
  explicit GuardedMemory(size_t bytes) {
    // Page size as a size_t, for the arithmetic below.
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the request up to whole pages and adds one guard page. Example: a 4096-byte page and
    // 9300 bytes give 3 + 1 pages, 16384 bytes.
    mapped_ = (bytes + page_ - 1) / page_ * page_ + page_;
    base_ = static_cast<uint8_t*>(mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // The last page allows no access, so touching it faults.
    mprotect(base_ + mapped_ - page_, page_, PROT_NONE);
    // The block is placed so that its last byte sits right before the guard page; the start may be
    // unaligned. Example: 16384 - 4096 - 9300 puts data_ at base_ + 2988.
    data_ = base_ + mapped_ - page_ - bytes;
  }
  ~GuardedMemory() { munmap(base_, mapped_); }
  uint8_t* data() const { return data_; }

 private:
  size_t page_ = 0;
  size_t mapped_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

// A camera service's buffers are textures over its own memory, rows packed as the
// applications read them: drawn in place, never a byte past the memory's end.
TEST_F(VideoProcessorTest, ATextureOverTheCallersMemoryIsDrawnInPlace) {
  constexpr uint32_t kWidth = 64;
  constexpr uint32_t kHeight = 36;
  constexpr uint32_t kPitch = kWidth * 4;
  // pitch × height plus convert::kRowSlack bytes. Any access past that hits the guard page.
  GuardedMemory memory(size_t{kPitch} * (kHeight - 1) + kPitch + convert::kRowSlack);
  int released = 0;
  ComPtr<ID3D11Texture2D> wrapped;
  ASSERT_EQ(stand_in::wrap_memory(gpu_.device.Get(), kWidth, kHeight, memory.data(), kPitch, [&] { ++released; },
                                  wrapped.GetAddressOf()),
            S_OK);
  // data() need not be 4-byte aligned, since GuardedMemory places it by the size requested, so
  // pixels are read with memcpy.
  auto pixel = [&](uint32_t x, uint32_t y) {
    uint32_t value = 0;
    std::memcpy(&value, memory.data() + size_t{y} * kPitch + x * 4, 4);
    return value;
  };

  // The clear lands directly in the caller's memory, which is checked at both corners.
  clear(wrapped.Get(), kGreen);
  EXPECT_EQ(pixel(0, 0), kGreenPixel);
  EXPECT_EQ(pixel(kWidth - 1, kHeight - 1), kGreenPixel);

  // Scaled into it, and copied as it is, both ways.
  for (const uint32_t in_width : {96u, 64u}) {
    auto input = testing::make_bgra(gpu_.device.Get(), in_width, in_width * 9 / 16, 1, 1,
                                    [&](uint32_t, uint32_t x, uint32_t) { return x < in_width / 2 ? kRedPixel : kGreenPixel; });
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    content.InputWidth = in_width;
    content.InputHeight = in_width * 9 / 16;
    content.OutputWidth = kWidth;
    content.OutputHeight = kHeight;
    ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
    ASSERT_EQ(video_device_->CreateVideoProcessorEnumerator(&content, enumerator.GetAddressOf()), S_OK);
    ComPtr<ID3D11VideoProcessor> processor;
    ASSERT_EQ(video_device_->CreateVideoProcessor(enumerator.Get(), 0, processor.GetAddressOf()), S_OK);
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_desc{};
    in_desc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    ComPtr<ID3D11VideoProcessorInputView> in_view;
    ASSERT_EQ(video_device_->CreateVideoProcessorInputView(input.Get(), enumerator.Get(), &in_desc, in_view.GetAddressOf()),
              S_OK);
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC out_desc{};
    out_desc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    ComPtr<ID3D11VideoProcessorOutputView> out_view;
    ASSERT_EQ(video_device_->CreateVideoProcessorOutputView(wrapped.Get(), enumerator.Get(), &out_desc,
                                                            out_view.GetAddressOf()),
              S_OK);
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.pInputSurface = in_view.Get();
    ASSERT_EQ(video_context_->VideoProcessorBlt(processor.Get(), out_view.Get(), 0, 1, &stream), S_OK);
    // Left red, right green, however the input was scaled.
    EXPECT_EQ(pixel(0, 0), kRedPixel) << in_width;
    EXPECT_EQ(pixel(kWidth - 1, kHeight - 1), kGreenPixel) << in_width;
  }
  auto copy = bgra_texture(kWidth, kHeight);
  // Copying out of the wrapped texture gives the picture the last blit left there.
  gpu_.context->CopyResource(copy.Get(), wrapped.Get());
  const Image copied = testing::read_bgra(gpu_, copy.Get());
  EXPECT_EQ(copied.at(0, kHeight - 1), kRedPixel);
  EXPECT_EQ(copied.at(kWidth - 1, 0), kGreenPixel);
  clear(copy.Get(), kRed);
  // Copying into it writes the caller's memory.
  gpu_.context->CopyResource(wrapped.Get(), copy.Get());
  EXPECT_EQ(pixel(kWidth - 1, kHeight - 1), kRedPixel);

  EXPECT_EQ(released, 0);
  wrapped.Reset();
  // The release callback has run once, for the successful wrap.
  EXPECT_EQ(released, 1) << "the memory is the caller's again once the texture goes";

  // What cannot be wrapped is refused, and the memory given back at once.
  EXPECT_EQ(stand_in::wrap_memory(gpu_.device.Get(), kWidth, kHeight, memory.data(), kPitch - 4, [&] { ++released; },
                                  wrapped.GetAddressOf()),
            E_INVALIDARG);
  EXPECT_EQ(stand_in::wrap_memory(gpu_.device.Get(), kWidth, kHeight, nullptr, kPitch, [&] { ++released; },
                                  wrapped.GetAddressOf()),
            E_INVALIDARG);
  // Each refused wrap still calls its release callback: 1 + 2 = 3.
  EXPECT_EQ(released, 3);
  EXPECT_FALSE(wrapped);
}

TEST_F(VideoProcessorTest, QueriesAnswerAsTheSwitchesSay) {
  ComPtr<ID3D11VideoContext> plain;
  ASSERT_EQ(gpu_.context.As(&plain), S_OK);
  ComPtr<ID3D11VideoContext1> newer;
  // faults_ sets how the ID3D11VideoContext1 query answers. Refuse gives E_NOINTERFACE and an
  // empty pointer.
  faults_.answer(Iid::ID3D11VideoContext1, stand_in::QueryAnswer::Refuse);
  EXPECT_EQ(plain.As(&newer), E_NOINTERFACE);
  EXPECT_FALSE(newer);
  // Empty reports success but hands back an empty pointer, so callers must check the pointer as
  // well as the result.
  faults_.answer(Iid::ID3D11VideoContext1, stand_in::QueryAnswer::Empty);
  EXPECT_EQ(plain.As(&newer), S_OK);
  EXPECT_FALSE(newer);
  // Normal gives the real interface.
  faults_.answer(Iid::ID3D11VideoContext1, stand_in::QueryAnswer::Normal);
  EXPECT_EQ(plain.As(&newer), S_OK);
  EXPECT_TRUE(newer);
}

}  // namespace
}  // namespace d3d11
