#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/diag.h"
#include "base/large_pages.h"
#include "base/mutex.h"
#include "platform/d3d11/internal.h"

namespace d3d11::detail {

namespace {

constexpr uint32_t kMaxSize = 16384;
constexpr uint32_t kMaxArraySize = 2048;
constexpr uint32_t kKnownBindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET |
                                     D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_DECODER | D3D11_BIND_VIDEO_ENCODER;
constexpr uint32_t kCpuFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
constexpr uint32_t kSharedFlags =
    D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;

// Recycled texture memory: blocks from this size up, at most this many bytes in all (a few
// pictures of every size in flight).
constexpr size_t kRecycleFrom = size_t{1} << 20;
constexpr size_t kRecycleLimit = size_t{96} << 20;

void free_block(uint8_t* memory, size_t bytes) {
  if (bytes >= base::kLargePage) {
    base::unmap_large_block(memory, bytes);
  } else {
    std::free(memory);
  }
}

// Holds no memory of its own: keeping a block, from a texture's destructor, never allocates.
class MemoryPool {
 public:
  uint8_t* take(size_t bytes) {
    base::MutexLock lock(mutex_);
    // The most recently released first: its memory is the likeliest to be in the caches.
    for (size_t i = count_; i-- > 0;) {
      if (blocks_[i].bytes != bytes) continue;
      uint8_t* memory = blocks_[i].memory;
      std::copy(blocks_.begin() + i + 1, blocks_.begin() + count_, blocks_.begin() + i);
      --count_;
      kept_ -= bytes;
      return memory;
    }
    return nullptr;
  }
  // False when the pool is full or released; the caller frees the block then.
  bool keep(uint8_t* memory, size_t bytes) {
    {
      base::MutexLock lock(mutex_);
      if (released_ || kept_ + bytes > kRecycleLimit) return false;
      kept_ += bytes;  // reserved before clearing, so that the limit holds meanwhile
    }
    std::memset(memory, 0, bytes);
    base::MutexLock lock(mutex_);
    if (released_) {
      kept_ -= bytes;
      return false;
    }
    blocks_[count_++] = {memory, bytes};
    return true;
  }
  // Frees the kept blocks, for good: from here every block is freed when its texture goes.
  void release() {
    std::array<Block, kMaxBlocks> blocks;
    size_t count = 0;
    {
      base::MutexLock lock(mutex_);
      released_ = true;
      blocks = blocks_;
      std::swap(count, count_);
      for (size_t i = 0; i < count; ++i) kept_ -= blocks[i].bytes;
    }
    for (size_t i = 0; i < count; ++i) free_block(blocks[i].memory, blocks[i].bytes);
  }

 private:
  // The limit holds at most this many blocks.
  static constexpr size_t kMaxBlocks = kRecycleLimit / kRecycleFrom;
  struct Block {
    uint8_t* memory;
    size_t bytes;
  };
  base::Mutex mutex_;
  std::array<Block, kMaxBlocks> blocks_ GUARDED_BY(mutex_){};  // the first count_ are kept
  size_t count_ GUARDED_BY(mutex_) = 0;
  size_t kept_ GUARDED_BY(mutex_) = 0;  // with blocks being cleared
  bool released_ GUARDED_BY(mutex_) = false;
};

// Never destroyed (nothing to destroy), as textures may still be released while the process
// exits: a released pool frees each block as its texture goes.
static_assert(std::is_trivially_destructible_v<MemoryPool>);
constinit MemoryPool pool;

// A library that holds this code (the camera plug-in) may be unloaded while the process goes
// on: what the pool holds goes with it, at unload or at exit.
struct ReleaseMemoryPool {
  ~ReleaseMemoryPool() { pool.release(); }
} release_memory_pool;

uint32_t full_chain(uint32_t width, uint32_t height) {
  uint32_t levels = 1;
  for (uint32_t size = width > height ? width : height; size > 1; size >>= 1) ++levels;
  return levels;
}

}  // namespace

uint8_t* allocate_texture_memory(size_t bytes) {
  if (bytes >= kRecycleFrom) {
    if (uint8_t* memory = pool.take(bytes)) return memory;
  }
  // Large blocks in large pages, backed with memory when the texture is made, as the
  // platform's are: its first write (often a copy under a keyed mutex) then takes no page
  // fault. Fresh mappings read as zeros.
  if (bytes >= base::kLargePage) {
    uint8_t* memory = base::map_large_block(bytes);
    base::commit_large_block(memory, bytes);
    return memory;
  }
  return static_cast<uint8_t*>(std::calloc(1, bytes));
}

void free_texture_memory(uint8_t* memory, size_t bytes) {
  if (!memory) return;
  if (bytes >= kRecycleFrom && pool.keep(memory, bytes)) return;
  free_block(memory, bytes);
}

uint32_t bytes_per_pixel_row(DXGI_FORMAT format, uint32_t width) {
  return format == DXGI_FORMAT_NV12 ? width : width * 4;
}

HRESULT check_desc(D3D11_TEXTURE2D_DESC* desc) {
  if (desc->Width == 0 || desc->Height == 0 || desc->Width > kMaxSize || desc->Height > kMaxSize) return E_INVALIDARG;
  if (desc->Format != DXGI_FORMAT_B8G8R8A8_UNORM && desc->Format != DXGI_FORMAT_NV12) return E_INVALIDARG;
  if (desc->SampleDesc.Count != 1 || desc->SampleDesc.Quality != 0) return E_INVALIDARG;
  if (desc->ArraySize == 0 || desc->ArraySize > kMaxArraySize) return E_INVALIDARG;
  const uint32_t chain = full_chain(desc->Width, desc->Height);
  if (desc->MipLevels == 0) desc->MipLevels = chain;
  if (desc->MipLevels > chain) return E_INVALIDARG;
  if (desc->Format == DXGI_FORMAT_NV12) {
    if (desc->Width % 2 != 0 || desc->Height % 2 != 0 || desc->MipLevels != 1) return E_INVALIDARG;
  }
  if ((desc->BindFlags & ~kKnownBindFlags) != 0 || (desc->CPUAccessFlags & ~kCpuFlags) != 0 ||
      (desc->MiscFlags & ~kSharedFlags) != 0) {
    return E_INVALIDARG;
  }
  const uint32_t misc = desc->MiscFlags;
  if ((misc & D3D11_RESOURCE_MISC_SHARED) && (misc & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX)) return E_INVALIDARG;
  if ((misc & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) &&
      !(misc & (D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX))) {
    return E_INVALIDARG;
  }
  switch (desc->Usage) {
    case D3D11_USAGE_DEFAULT:
      if (desc->CPUAccessFlags != 0) return E_INVALIDARG;
      break;
    case D3D11_USAGE_IMMUTABLE:
      if (desc->CPUAccessFlags != 0 || misc != 0) return E_INVALIDARG;
      break;
    case D3D11_USAGE_DYNAMIC:
      if (desc->CPUAccessFlags != D3D11_CPU_ACCESS_WRITE || misc != 0 || desc->MipLevels != 1 ||
          desc->ArraySize != 1) {
        return E_INVALIDARG;
      }
      break;
    case D3D11_USAGE_STAGING:
      if (desc->BindFlags != 0 || desc->CPUAccessFlags == 0 || misc != 0) return E_INVALIDARG;
      break;
    default:
      return E_INVALIDARG;
  }
  return S_OK;
}

std::vector<Subresource> layout_of(const D3D11_TEXTURE2D_DESC& desc, size_t* total) {
  std::vector<Subresource> layout;
  layout.reserve(static_cast<size_t>(desc.MipLevels) * desc.ArraySize);
  size_t offset = 0;
  for (uint32_t slice = 0; slice < desc.ArraySize; ++slice) {
    for (uint32_t mip = 0; mip < desc.MipLevels; ++mip) {
      Subresource s;
      s.offset = offset;
      s.width = desc.Width >> mip ? desc.Width >> mip : 1;
      s.height = desc.Height >> mip ? desc.Height >> mip : 1;
      s.pitch = convert::row_pitch(bytes_per_pixel_row(desc.Format, s.width));
      const size_t rows = desc.Format == DXGI_FORMAT_NV12 ? s.height + s.height / 2 : s.height;
      s.bytes = static_cast<size_t>(s.pitch) * rows;
      offset += s.bytes;
      layout.push_back(s);
    }
  }
  *total = offset;
  return layout;
}

Texture::Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc, std::vector<Subresource> layout, uint8_t* local,
                 std::unique_ptr<SharedSurface> surface, bool read_only)
    : device_(device),
      desc_(desc),
      layout_(std::move(layout)),
      local_(local),
      surface_(std::move(surface)),
      memory_(surface_ ? surface_->data() : local_),
      memory_bytes_(0),
      read_only_(read_only) {
  // Allocated before the device is held: a constructor that throws runs no destructor.
  mapped.assign(layout_.size(), 0);
  retain(device_);
  for (const Subresource& s : layout_) memory_bytes_ = s.offset + s.bytes;
}

Texture::Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc, std::vector<Subresource> layout,
                 const uint8_t* luma, PlanarChroma chroma, std::function<void()> release)
    : device_(device),
      desc_(desc),
      layout_(std::move(layout)),
      local_(nullptr),
      // Never written through: `read_only_` drops every command that would.
      memory_(const_cast<uint8_t*>(luma)),
      memory_bytes_(0),
      read_only_(true),
      planar_(chroma),
      release_(std::move(release)) {
  // Allocated before the device is held: a constructor that throws runs no destructor.
  mapped.assign(layout_.size(), 0);
  retain(device_);
  for (const Subresource& s : layout_) memory_bytes_ = s.offset + s.bytes;
}

Texture::Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc, std::vector<Subresource> layout, uint8_t* memory,
                 std::function<void()> release)
    : device_(device),
      desc_(desc),
      layout_(std::move(layout)),
      local_(nullptr),
      memory_(memory),
      memory_bytes_(0),
      read_only_(false),
      release_(std::move(release)) {
  // Allocated before the device is held: a constructor that throws runs no destructor.
  mapped.assign(layout_.size(), 0);
  retain(device_);
  for (const Subresource& s : layout_) memory_bytes_ = s.offset + s.bytes;
}

Texture::~Texture() {
  if (held_.load()) {
    if (failed(surface_->release())) base::diag("d3d11 stand-in: a texture was released while another thread held its keyed mutex");
  }
  surface_.reset();
  free_texture_memory(local_, memory_bytes_);
  if (release_) release_();
  release(device_);
}

HRESULT Texture::answer(REFIID iid, void* candidate, void** out) {
  if (iid == Iid::IDXGIKeyedMutex && !(surface_ && (desc_.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX))) {
    candidate = nullptr;
  }
  return Answered::answer(iid, candidate, out);
}

void Texture::GetDevice(ID3D11Device** device) {
  if (!device) return;
  retain(device_);
  *device = device_interface(device_);
}

void Texture::GetDesc(D3D11_TEXTURE2D_DESC* desc) {
  if (desc) *desc = desc_;
}

HRESULT Texture::CreateSharedHandle(const SECURITY_ATTRIBUTES* attributes, DWORD access, const char16_t* name,
                                    HANDLE* handle) {
  if (handle) *handle = nullptr;
  if (HRESULT hr; intercepted(stand_in::Call::CreateSharedHandle, &hr)) return hr;
  if (!handle) return E_INVALIDARG;
  if (!surface_ || !(desc_.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) || read_only_) return E_INVALIDARG;
  if (access == 0 || (access & ~(DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE)) != 0) return E_INVALIDARG;
  if (attributes && attributes->nLength != sizeof(SECURITY_ATTRIBUTES)) return E_INVALIDARG;
  // The stand-in shares by name only: an unnamed handle could reach no other process.
  if (!name) return E_INVALIDARG;
  const std::string shm = stand_in::shm_name(name);
  if (shm.empty()) return E_INVALIDARG;
  if (held_.load()) return DXGI_ERROR_INVALID_CALL;
  {
    // Publishing moves the pixels into the named object; no command may run meanwhile.
    base::MutexLock lock(device_mutex(device_));
    if (HRESULT hr = surface_->publish(shm); failed(hr)) return hr;
    memory_ = surface_->data();
  }
  *handle = make_shared_handle(this);
  return S_OK;
}

void Texture::unpublish() {
  if (surface_) surface_->unpublish();
}

HRESULT Texture::AcquireSync(uint64_t key, DWORD milliseconds) {
  if (HRESULT hr; intercepted(stand_in::Call::AcquireSync, &hr)) return hr;
  if (key != 0) return E_INVALIDARG;
  if (held_.load()) return DXGI_ERROR_INVALID_CALL;
  const HRESULT hr = surface_->acquire(milliseconds);
  if (hr == S_OK) held_.store(true);
  return hr;
}

HRESULT Texture::ReleaseSync(uint64_t key) {
  HRESULT forced_result = S_OK;
  const bool is_forced = intercepted(stand_in::Call::ReleaseSync, &forced_result);
  if (key != 0) return is_forced ? forced_result : E_INVALIDARG;
  if (!held_.load()) return is_forced ? forced_result : DXGI_ERROR_INVALID_CALL;
  // A forced failure still lets go of the lock, so one failing call does not wedge others.
  const HRESULT hr = surface_->release();
  if (hr == S_OK) held_.store(false);
  return is_forced ? forced_result : hr;
}

bool Texture::allows(const char* command, bool write) {
  const char* reason = nullptr;
  if (write && read_only_) {
    reason = planar_.u ? "texture holds a decoder's picture" : "texture opened for reading";
  } else if (surface_ && (desc_.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) && !held_.load()) {
    reason = "keyed mutex not acquired";
  }
  if (!reason) return true;
  count(stand_in::Call::DroppedCommand);
  base::diagf("d3d11 stand-in: {} dropped: {}", command, reason);
  return false;
}

Texture* as_texture(ID3D11Resource* resource) { return resource ? dynamic_cast<Texture*>(resource) : nullptr; }

}  // namespace d3d11::detail
