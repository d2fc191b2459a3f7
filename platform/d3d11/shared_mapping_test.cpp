// Opening a shared texture for every frame: the reader's mapping of an object it opened before
// is taken back, and a new object under the same name is never read through an old one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/stand_in.h"
#include "platform/d3d11/test_support.h"

namespace d3d11 {
namespace {

using testing::bgra;

constexpr char16_t kName[] = u"Global\\Tovra.Mapped.v1";

// A texture of one colour, published under kName while it lives.
class Published {
 public:
  Published(ID3D11Device* device, uint32_t colour) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = 64;
    desc.Height = 36;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
    std::vector<uint32_t> pixels(64 * 36, colour);
    D3D11_SUBRESOURCE_DATA data{};
    data.pSysMem = pixels.data();
    data.SysMemPitch = 64 * 4;
    EXPECT_EQ(device->CreateTexture2D(&desc, &data, texture_.GetAddressOf()), S_OK);
    ComPtr<IDXGIResource1> resource;
    EXPECT_EQ(texture_.As(&resource), S_OK);
    if (resource) {
      EXPECT_EQ(resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, kName,
                                             &handle_),
                S_OK);
    }
  }
  ~Published() {
    if (handle_) CloseHandle(handle_);
  }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

 private:
  ComPtr<ID3D11Texture2D> texture_;
  HANDLE handle_ = nullptr;
};

struct Read {
  uint32_t colour = 0;
  const uint8_t* memory = nullptr;  // where a draw would sample the texture
};

// Opens kName as a reader does for one frame, reads it under its mutex and lets it go again.
Read read_once(const testing::Device& reader) {
  Read out;
  ComPtr<ID3D11Device1> device1;
  EXPECT_EQ(reader.device.As(&device1), S_OK);
  ComPtr<ID3D11Texture2D> opened;
  EXPECT_EQ(device1->OpenSharedResourceByName(kName, DXGI_SHARED_RESOURCE_READ, com::iid_of<d3d11::ID3D11Texture2D>(),
                                           reinterpret_cast<void**>(opened.GetAddressOf())), S_OK);
  if (!opened) return out;
  ComPtr<IDXGIKeyedMutex> mutex;
  EXPECT_EQ(opened.As(&mutex), S_OK);
  ComPtr<ID3D11ShaderResourceView> view;
  EXPECT_EQ(reader.device->CreateShaderResourceView(opened.Get(), nullptr, view.GetAddressOf()), S_OK);
  EXPECT_EQ(mutex->AcquireSync(0, 1000), S_OK);
  out.colour = testing::read_bgra(reader, opened.Get()).at(10, 10);
  stand_in::Texels texels{};
  EXPECT_EQ(stand_in::sampled_texels(view.Get(), &texels), S_OK);
  out.memory = texels.data;
  EXPECT_EQ(mutex->ReleaseSync(0), S_OK);
  return out;
}

// How many mappings of the shared-memory object behind kName this process has.
size_t mappings_of_name() {
  const std::string object = stand_in::shm_name(kName);
  std::ifstream maps("/proc/self/maps");
  size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= object.size() && line.compare(line.size() - object.size(), object.size(), object) == 0) ++count;
  }
  return count;
}

TEST(SharedMapping, AReaderThatOpensTheTextureEveryFrameMapsItOnce) {
  testing::ScopedSharedNamespace space;
  testing::Device writer = testing::make_device();
  testing::Device reader = testing::make_device();
  Published texture(writer.device.Get(), bgra(200, 10, 10));
  const size_t published = mappings_of_name();
  const Read first = read_once(reader);
  // The reader's mapping (header and pixels) outlives the frame that opened it...
  EXPECT_EQ(mappings_of_name(), published + 2);
  const Read second = read_once(reader);
  // ...and the next frame takes it back rather than mapping the object again.
  EXPECT_EQ(mappings_of_name(), published + 2);
  EXPECT_EQ(first.colour, bgra(200, 10, 10));
  EXPECT_EQ(second.colour, bgra(200, 10, 10));
  EXPECT_NE(first.memory, nullptr);
  EXPECT_EQ(second.memory, first.memory);
}

TEST(SharedMapping, ANewTextureUnderTheSameNameIsReadAfresh) {
  testing::ScopedSharedNamespace space;
  testing::Device writer = testing::make_device();
  testing::Device reader = testing::make_device();
  {
    Published red(writer.device.Get(), bgra(200, 10, 10));
    EXPECT_EQ(read_once(reader).colour, bgra(200, 10, 10));
  }
  // Same name, same size, another object.
  Published blue(writer.device.Get(), bgra(10, 10, 200));
  EXPECT_EQ(read_once(reader).colour, bgra(10, 10, 200));
  EXPECT_EQ(read_once(reader).colour, bgra(10, 10, 200));
}

}  // namespace
}  // namespace d3d11
