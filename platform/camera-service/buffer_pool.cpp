#include "platform/camera-service/buffer_pool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "platform/com/object.h"
#include "platform/d3d11/convert.h"
#include "platform/d3d11/stand_in.h"

namespace camera_service {

using mf::DWORD;
using mf::HRESULT;

// ---------------------------------------------------------------------------------------
// BufferMemory

base::Result<std::shared_ptr<BufferMemory>> BufferMemory::create(size_t size) {
  base::UniqueFd fd(::memfd_create("tovra-camera-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return base::fail(fmt::format("memfd_create: {}", std::strerror(errno)));
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return base::fail(fmt::format("a buffer of {} bytes: {}", size, std::strerror(errno)));
  }
  // The consumers map it too: its size is fixed from here.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return base::fail(fmt::format("seal a buffer: {}", std::strerror(errno)));
  }
  // Backed when it is first lent (see `State::allocate`): a consumer's first picture waits
  // for one buffer's pages, not for all of them.
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) return base::fail(fmt::format("map a buffer of {} bytes: {}", size, std::strerror(errno)));
  return std::shared_ptr<BufferMemory>(new BufferMemory(fd.release(), static_cast<uint8_t*>(data), size));
}

BufferMemory::~BufferMemory() {
  ::munmap(data_, size_);
  ::close(fd_);
}

base::Result<ServiceDevice> ServiceDevice::create() {
  auto failure = [](const char* what, HRESULT hr) {
    return base::Error::from_platform(hr, mf::error_message(hr)).context(what);
  };
  const d3d11::D3D_FEATURE_LEVEL levels[] = {d3d11::D3D_FEATURE_LEVEL_11_1, d3d11::D3D_FEATURE_LEVEL_11_0};
  ServiceDevice made;
  ComPtr<d3d11::ID3D11DeviceContext> context;
  HRESULT hr = d3d11::D3D11CreateDevice(nullptr, d3d11::D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                        d3d11::D3D11_CREATE_DEVICE_BGRA_SUPPORT | d3d11::D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                        levels, 2, d3d11::D3D11_SDK_VERSION, made.device.GetAddressOf(), nullptr,
                                        context.GetAddressOf());
  if (mf::failed(hr)) return base::fail(failure("D3D11CreateDevice", hr));
  if (!made.device || !context) return base::fail(failure("D3D11CreateDevice", mf::E_POINTER));
  // The source's pump and the service's own thread both use it.
  ComPtr<d3d11::ID3D10Multithread> multithread;
  hr = context.As(&multithread);
  if (mf::failed(hr) || !multithread) return base::fail(failure("ID3D10Multithread", mf::failed(hr) ? hr : mf::E_POINTER));
  multithread->SetMultithreadProtected(mf::TRUE);
  mf::UINT32 token = 0;
  hr = mf::MFCreateDXGIDeviceManager(&token, made.manager.GetAddressOf());
  if (mf::failed(hr) || !made.manager) {
    return base::fail(failure("MFCreateDXGIDeviceManager", mf::failed(hr) ? hr : mf::E_POINTER));
  }
  if (mf::failed(hr = made.manager->ResetDevice(made.device.Get(), token))) return base::fail(failure("ResetDevice", hr));
  return made;
}

size_t PictureFormat::buffer_bytes() const { return bytes() + d3d11::convert::kRowSlack; }

namespace {

// Writes one byte of every page, so that the memory behind them exists.
void touch_pages(uint8_t* data, size_t bytes) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (size_t offset = 0; offset < bytes; offset += page) data[offset] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The allocator the source is given

namespace {

class SampleAllocator final : public com::Object<mf::IMFVideoSampleAllocatorEx> {
 public:
  SampleAllocator(std::weak_ptr<BufferPool::State> pool, ServiceDevice device, PictureFormat format)
      : pool_(std::move(pool)), device_(std::move(device)), format_(format) {}

  // IMFVideoSampleAllocator
  HRESULT COM_CALL SetDirectXManager(com::IUnknown* manager) override {
    return com::exception_barrier([&] {
      // The samples are the node's buffers, made on the device of the service's own manager.
      ComPtr<com::IUnknown> given;
      ComPtr<com::IUnknown> ours;
      if (manager == nullptr) return mf::E_INVALIDARG;
      manager->QueryInterface(com::IID_IUnknown, reinterpret_cast<void**>(given.GetAddressOf()));
      device_.manager->QueryInterface(com::IID_IUnknown, reinterpret_cast<void**>(ours.GetAddressOf()));
      return given && given.Get() == ours.Get() ? mf::S_OK : mf::E_INVALIDARG;
    });
  }
  HRESULT COM_CALL UninitializeSampleAllocator() override {
    base::MutexLock lock(mutex_);
    initialized_ = false;
    return mf::S_OK;
  }
  HRESULT COM_CALL InitializeSampleAllocator(DWORD requested_frames, mf::IMFMediaType* type) override {
    return InitializeSampleAllocatorEx(requested_frames, requested_frames, nullptr, type);
  }
  HRESULT COM_CALL AllocateSample(mf::IMFSample** sample) override;

  // IMFVideoSampleAllocatorEx
  HRESULT COM_CALL InitializeSampleAllocatorEx(DWORD, DWORD, mf::IMFAttributes*, mf::IMFMediaType* type) override {
    return com::exception_barrier([&] {
      if (type == nullptr) return mf::E_POINTER;
      // The buffers' count and size are the stream's: only pictures of its format fit them.
      mf::GUID subtype{};
      mf::UINT32 width = 0;
      mf::UINT32 height = 0;
      if (mf::failed(type->GetGUID(mf::MF_MT_SUBTYPE, &subtype)) || !(subtype == mf::MFVideoFormat_RGB32) ||
          mf::failed(mf::MFGetAttributeSize(type, mf::MF_MT_FRAME_SIZE, &width, &height)) ||
          width != format_.width || height != format_.height) {
        return mf::MF_E_INVALIDMEDIATYPE;
      }
      base::MutexLock lock(mutex_);
      initialized_ = true;
      return mf::S_OK;
    });
  }

 private:
  const std::weak_ptr<BufferPool::State> pool_;
  const ServiceDevice device_;
  const PictureFormat format_;
  base::Mutex mutex_;
  bool initialized_ GUARDED_BY(mutex_) = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The buffers

namespace {

struct Slot {
  uint64_t id = 0;
  void* buffer = nullptr;
  std::shared_ptr<BufferMemory> memory;
  // The texture over the memory while one lives (not a reference: its going clears this).
  const d3d11::ID3D11Texture2D* texture = nullptr;
  bool lent = false;
  bool backed = false;  // its pages have been touched
  // A buffer starts in the stream's hands: it is free once the stream hands it out.
  bool sent = true;
  // Holds the picture last sent in it, drawn into by no one since (a source keeps its last
  // sample to draw from, never into).
  bool holds_sent_picture = false;
};

}  // namespace

struct BufferPool::State : std::enable_shared_from_this<BufferPool::State> {
  explicit State(PictureFormat format) : format(format) {}

  const PictureFormat format;
  base::Mutex mutex;
  std::vector<Slot> slots GUARDED_BY(mutex);
  uint64_t next_id GUARDED_BY(mutex) = 1;

  Slot* find(void* buffer) REQUIRES(mutex) {
    for (Slot& slot : slots) {
      if (slot.buffer == buffer) return &slot;
    }
    return nullptr;
  }

  // The texture over slot `id` went.
  void texture_gone(uint64_t id) {
    base::MutexLock lock(mutex);
    for (Slot& slot : slots) {
      if (slot.id != id) continue;
      slot.lent = false;
      slot.texture = nullptr;
    }
  }

  // A sample over a free buffer, its texture one of `device`.
  HRESULT allocate(d3d11::ID3D11Device* device, mf::IMFSample** out) {
    if (out == nullptr) return mf::E_POINTER;
    *out = nullptr;
    uint64_t id = 0;
    std::shared_ptr<BufferMemory> memory;
    bool fresh = false;
    {
      base::MutexLock lock(mutex);
      for (Slot& slot : slots) {
        if (slot.sent || slot.lent) continue;
        slot.lent = true;
        slot.holds_sent_picture = false;
        fresh = !std::exchange(slot.backed, true);
        id = slot.id;
        memory = slot.memory;
        break;
      }
    }
    if (!memory) return mf::MF_E_SAMPLEALLOCATOR_EMPTY;
    uint8_t* const data = memory->data();
    // A new buffer's pages are taken here rather than by the source's first drawing into it,
    // which may hold the frame texture's keyed mutex meanwhile.
    if (fresh) touch_pages(data, memory->size());
    // The texture keeps the memory mapped; its going hands the buffer back.
    auto gone = [pool = weak_from_this(), id, memory = std::move(memory)]() mutable {
      if (auto alive = pool.lock()) alive->texture_gone(id);
      memory.reset();
    };
    ComPtr<d3d11::ID3D11Texture2D> texture;
    HRESULT hr = d3d11::stand_in::wrap_memory(device, format.width, format.height, data, format.stride,
                                              std::move(gone), texture.GetAddressOf());
    if (mf::failed(hr)) return hr;
    {
      base::MutexLock lock(mutex);
      for (Slot& slot : slots) {
        if (slot.id == id) slot.texture = texture.Get();
      }
    }
    ComPtr<mf::IMFMediaBuffer> buffer;
    hr = mf::MFCreateDXGISurfaceBuffer(mf::IID_ID3D11Texture2D, texture.Get(), 0, mf::FALSE, buffer.GetAddressOf());
    if (mf::failed(hr)) return hr;
    if (!buffer) return mf::E_POINTER;
    if (mf::failed(hr = buffer->SetCurrentLength(static_cast<DWORD>(format.width) * format.height * 4))) return hr;
    ComPtr<mf::IMFSample> sample;
    if (mf::failed(hr = mf::MFCreateSample(sample.GetAddressOf()))) return hr;
    if (!sample) return mf::E_POINTER;
    if (mf::failed(hr = sample->AddBuffer(buffer.Get()))) return hr;
    *out = sample.Detach();
    return mf::S_OK;
  }
};

HRESULT SampleAllocator::AllocateSample(mf::IMFSample** sample) {
  return com::exception_barrier([&] {
    if (sample == nullptr) return mf::E_POINTER;
    *sample = nullptr;
    {
      base::MutexLock lock(mutex_);
      if (!initialized_) return mf::MF_E_NOT_INITIALIZED;
    }
    std::shared_ptr<BufferPool::State> pool = pool_.lock();
    if (!pool) return mf::MF_E_SHUTDOWN;
    return pool->allocate(device_.device.Get(), sample);
  });
}

BufferPool::BufferPool(PictureFormat format) : format_(format), state_(std::make_shared<State>(format)) {}

BufferPool::~BufferPool() = default;

ComPtr<mf::IMFVideoSampleAllocatorEx> BufferPool::allocator(const ServiceDevice& device) const {
  return com::adopt<mf::IMFVideoSampleAllocatorEx>(new SampleAllocator(state_, device, format_));
}

void BufferPool::add(void* buffer, std::shared_ptr<BufferMemory> memory) {
  base::MutexLock lock(state_->mutex);
  Slot slot;
  slot.id = state_->next_id++;
  slot.buffer = buffer;
  slot.memory = std::move(memory);
  state_->slots.push_back(std::move(slot));
}

void BufferPool::remove(void* buffer) {
  std::shared_ptr<BufferMemory> memory;  // let go outside the lock
  base::MutexLock lock(state_->mutex);
  auto& slots = state_->slots;
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    if (it->buffer != buffer) continue;
    memory = std::move(it->memory);
    slots.erase(it);
    return;
  }
}

void BufferPool::returned(void* buffer) {
  base::MutexLock lock(state_->mutex);
  if (Slot* slot = state_->find(buffer)) slot->sent = false;
}

void* BufferPool::send_sample(mf::IMFSample* sample) {
  ComPtr<mf::IMFMediaBuffer> buffer;
  ComPtr<mf::IMFDXGIBuffer> surface;
  ComPtr<d3d11::ID3D11Texture2D> texture;
  if (mf::failed(sample->GetBufferByIndex(0, buffer.GetAddressOf())) || !buffer || mf::failed(buffer.As(&surface)) ||
      !surface ||
      mf::failed(surface->GetResource(mf::IID_ID3D11Texture2D, reinterpret_cast<void**>(texture.GetAddressOf()))) ||
      !texture) {
    return nullptr;
  }
  base::MutexLock lock(state_->mutex);
  for (Slot& slot : state_->slots) {
    if (!slot.lent || slot.texture != texture.Get()) continue;
    slot.sent = true;
    slot.holds_sent_picture = true;
    return slot.buffer;
  }
  return nullptr;
}

std::optional<BufferPool::Taken> BufferPool::send_free(void* wanted) {
  base::MutexLock lock(state_->mutex);
  for (Slot& slot : state_->slots) {
    if (slot.sent) continue;
    if (wanted != nullptr) {
      if (slot.buffer != wanted || !slot.holds_sent_picture) continue;
    } else {
      if (slot.lent) continue;
      slot.holds_sent_picture = true;
    }
    slot.sent = true;
    return Taken{slot.buffer, slot.memory->data()};
  }
  return std::nullopt;
}

}  // namespace camera_service
