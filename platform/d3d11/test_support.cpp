#include "platform/d3d11/test_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base/diag.h"
#include "base/testing/shared_namespace.h"
#include "platform/d3d11/stand_in.h"

namespace d3d11::testing {

namespace {

[[noreturn]] void die(const char* what, HRESULT hr) {
  base::diagf("d3d11 test support: {} failed (0x{:08X})", what, hr);
  std::abort();
}

// Unique to this process and scope. The random part keeps a process whose id was used
// before apart from the names a crashed predecessor with that id left behind, which would
// count as live because their creator's id is alive again.
std::string next_namespace() {
  static std::atomic<uint32_t> counter{0};
  static const uint32_t salt = std::random_device{}();
  return base::testing::nested_shared_namespace("test-" + std::to_string(getpid()) + "-" + std::to_string(salt) + "-" +
                                                std::to_string(counter.fetch_add(1)));
}

}  // namespace

uint32_t channel_distance(uint32_t a, uint32_t b) {
  uint32_t worst = 0;
  for (int c = 0; c < 4; ++c) {
    const int32_t x = static_cast<int32_t>((a >> (8 * c)) & 0xFF);
    const int32_t y = static_cast<int32_t>((b >> (8 * c)) & 0xFF);
    worst = std::max<uint32_t>(worst, static_cast<uint32_t>(std::abs(x - y)));
  }
  return worst;
}

Device make_device() {
  Device gpu;
  const HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                       gpu.device.GetAddressOf(), nullptr, gpu.context.GetAddressOf());
  if (failed(hr)) die("D3D11CreateDevice", hr);
  return gpu;
}

ComPtr<ID3D11Texture2D> make_nv12(ID3D11Device* device, uint32_t width, uint32_t height, uint32_t slices,
                                  const std::function<Yuv(uint32_t, uint32_t, uint32_t)>& pixel) {
  const uint32_t pitch = width + 16;
  std::vector<std::vector<uint8_t>> planes(slices, std::vector<uint8_t>(static_cast<size_t>(pitch) * (height + height / 2)));
  std::vector<D3D11_SUBRESOURCE_DATA> data(slices);
  for (uint32_t s = 0; s < slices; ++s) {
    uint8_t* luma = planes[s].data();
    uint8_t* chroma = luma + static_cast<size_t>(pitch) * height;
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const Yuv p = pixel(s, x, y);
        luma[static_cast<size_t>(y) * pitch + x] = p.y;
        if (x % 2 == 0 && y % 2 == 0) {
          chroma[static_cast<size_t>(y / 2) * pitch + x] = p.u;
          chroma[static_cast<size_t>(y / 2) * pitch + x + 1] = p.v;
        }
      }
    }
    data[s].pSysMem = planes[s].data();
    data[s].SysMemPitch = pitch;
  }
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.SampleDesc.Count = 1;
  desc.ArraySize = slices;
  desc.Format = DXGI_FORMAT_NV12;
  desc.BindFlags = D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE;
  ComPtr<ID3D11Texture2D> texture;
  const HRESULT hr = device->CreateTexture2D(&desc, data.data(), texture.GetAddressOf());
  if (failed(hr)) die("CreateTexture2D (NV12)", hr);
  return texture;
}

ComPtr<ID3D11Texture2D> make_bgra(ID3D11Device* device, uint32_t width, uint32_t height, uint32_t mips,
                                  uint32_t slices, const std::function<uint32_t(uint32_t, uint32_t, uint32_t)>& pixel) {
  std::vector<std::vector<uint32_t>> planes;
  std::vector<D3D11_SUBRESOURCE_DATA> data;
  for (uint32_t s = 0; s < slices; ++s) {
    for (uint32_t m = 0; m < mips; ++m) {
      const uint32_t sub = D3D11CalcSubresource(m, s, mips);
      const uint32_t w = std::max(1u, width >> m);
      const uint32_t h = std::max(1u, height >> m);
      std::vector<uint32_t> plane(static_cast<size_t>(w) * h);
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) plane[static_cast<size_t>(y) * w + x] = pixel(sub, x, y);
      }
      planes.push_back(std::move(plane));
    }
  }
  for (size_t i = 0; i < planes.size(); ++i) {
    const uint32_t m = static_cast<uint32_t>(i % mips);
    data.push_back({planes[i].data(), std::max(1u, width >> m) * 4, 0});
  }
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.SampleDesc.Count = 1;
  desc.MipLevels = mips;
  desc.ArraySize = slices;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  ComPtr<ID3D11Texture2D> texture;
  const HRESULT hr = device->CreateTexture2D(&desc, data.data(), texture.GetAddressOf());
  if (failed(hr)) die("CreateTexture2D (BGRA)", hr);
  return texture;
}

FaultCase forced(std::string what, stand_in::Call call, HRESULT result, HRESULT want) {
  return {std::move(what), [call, result](stand_in::ScopedFaults& f) { f.force(call, result); }, want};
}

FaultCase refused(std::string what, REFIID iid) {
  return {std::move(what), [iid](stand_in::ScopedFaults& f) { f.answer(iid, stand_in::QueryAnswer::Refuse); },
          E_NOINTERFACE};
}

FaultCase empty(std::string what, REFIID iid) {
  return {std::move(what), [iid](stand_in::ScopedFaults& f) { f.answer(iid, stand_in::QueryAnswer::Empty); },
          E_POINTER};
}

Image read_bgra(const Device& gpu, ID3D11Texture2D* texture) {
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  ComPtr<ID3D11Texture2D> staging;
  HRESULT hr = gpu.device->CreateTexture2D(&desc, nullptr, staging.GetAddressOf());
  if (failed(hr)) die("CreateTexture2D (staging)", hr);
  gpu.context->CopyResource(staging.Get(), texture);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  hr = gpu.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (failed(hr)) die("Map", hr);
  Image image;
  image.width = desc.Width;
  image.height = desc.Height;
  image.pixels.resize(static_cast<size_t>(desc.Width) * desc.Height);
  for (uint32_t y = 0; y < desc.Height; ++y) {
    std::memcpy(image.pixels.data() + static_cast<size_t>(y) * desc.Width,
                static_cast<const uint8_t*>(mapped.pData) + static_cast<size_t>(y) * mapped.RowPitch, desc.Width * 4);
  }
  gpu.context->Unmap(staging.Get(), 0);
  return image;
}

namespace {

int hold(const char16_t* name, int ready, int release) {
  Device gpu = make_device();
  ComPtr<ID3D11Device1> device1;
  ComPtr<ID3D11Texture2D> texture;
  ComPtr<IDXGIKeyedMutex> mutex;
  if (gpu.device.As(&device1) != S_OK ||
      device1->OpenSharedResourceByName(name, DXGI_SHARED_RESOURCE_READ, texture.GetAddressOf()) != S_OK ||
      texture->QueryInterface(mutex.GetAddressOf()) != S_OK || mutex->AcquireSync(0, 10000) != S_OK) {
    return 2;
  }
  const char held = 'h';
  if (write(ready, &held, 1) != 1) return 3;
  char byte = 0;
  if (read(release, &byte, 1) != 1) return 4;
  return mutex->ReleaseSync(0) == S_OK ? 0 : 5;
}

}  // namespace

MutexHolder::MutexHolder(const char16_t* name) {
  int ready[2];
  int release[2];
  if (pipe(ready) != 0) return;
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    close(release[1]);
    _exit(hold(name, ready[1], release[0]));
  }
  close(ready[1]);
  close(release[0]);
  ready_ = ready[0];
  release_ = release[1];
}

MutexHolder::~MutexHolder() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    reap();
  }
  if (ready_ >= 0) close(ready_);
  if (release_ >= 0) close(release_);
}

bool MutexHolder::wait_until_holding() {
  if (ready_ < 0) return false;
  pollfd p{ready_, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return false;
  char byte = 0;
  return read(ready_, &byte, 1) == 1 && byte == 'h';
}

int MutexHolder::let_go() {
  const char byte = 'r';
  if (pid_ <= 0 || write(release_, &byte, 1) != 1) return -1;
  return reap();
}

void MutexHolder::kill_holding() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  reap();
}

int MutexHolder::reap() {
  int status = 0;
  const pid_t pid = pid_;
  pid_ = -1;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ScopedSharedNamespace::ScopedSharedNamespace()
    : value_(next_namespace()), var_(std::string(stand_in::kNamespaceVariable), value_) {}

ScopedSharedNamespace::~ScopedSharedNamespace() { base::testing::remove_shared_textures(value_); }

}  // namespace d3d11::testing
