// The CPU device's objects, shared by the files of the stand-in.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/com/object.h"
#include "platform/d3d11/convert.h"
#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/hooks.h"
#include "platform/d3d11/shared_surface.h"
#include "platform/d3d11/stand_in.h"

namespace d3d11::detail {

// The common tail of every QueryInterface: `candidate` is the interface pointer the object
// offers for `iid`, or null. Takes the reference through `self`.
HRESULT answer_query(REFIID iid, void* candidate, IUnknown* self, void** out);

// The last-error slot of the calling thread (security.cpp).
void set_last_error(DWORD code);

// --- COM objects ---

// An object of the stand-in: its queries answer as a test set them (`set_query_answer`).
template <typename Helper>
class Answered : public Helper {
 protected:
  HRESULT answer(REFIID iid, void* candidate, void** out) override {
    return answer_query(iid, candidate, this->identity(), out);
  }
};

template <typename... Interfaces>
using Object = Answered<com::Object<Interfaces...>>;

// --- Texture layout ---

struct Subresource {
  size_t offset = 0;  // from the start of the texture's memory
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;  // of both planes for NV12; chroma at offset + pitch * height
  size_t bytes = 0;
};

// The description with MipLevels resolved, checked; E_INVALIDARG when it is not one this
// device can make.
HRESULT check_desc(D3D11_TEXTURE2D_DESC* desc);
// Subresources in index order (mip fastest) and the total size.
std::vector<Subresource> layout_of(const D3D11_TEXTURE2D_DESC& desc, size_t* total);
uint32_t bytes_per_pixel_row(DXGI_FORMAT format, uint32_t width);

class Device;

// Zeroed memory for a texture of `bytes`, or null. Large blocks of released textures are kept
// (cleared by the thread that releases them) and handed out again, so a texture made for
// every picture costs no fresh pages; `free_texture_memory` takes the memory back.
uint8_t* allocate_texture_memory(size_t bytes);
void free_texture_memory(uint8_t* memory, size_t bytes);

// The chroma of a picture kept as two planes (4:2:0 planar), in memory of its own.
struct PlanarChroma {
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  uint32_t pitch = 0;
};

class Texture final : public Object<ID3D11Texture2D, IDXGIResource1, IDXGIKeyedMutex> {
 public:
  // Either local memory (`surface` null) or a shareable surface.
  Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc, std::vector<Subresource> layout, uint8_t* local,
          std::unique_ptr<SharedSurface> surface, bool read_only);
  // A one-subresource NV12 texture over a decoded picture in the caller's memory: luma from
  // `luma` (the layout's pitch), chroma from `chroma`. Never written; `release` runs when the
  // texture goes.
  Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc, std::vector<Subresource> layout, const uint8_t* luma,
          PlanarChroma chroma, std::function<void()> release);
  // A one-subresource texture over the caller's memory, read and written in place; `release`
  // runs when the texture goes.
  Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc, std::vector<Subresource> layout, uint8_t* memory,
          std::function<void()> release);

  // ID3D11DeviceChild
  void GetDevice(ID3D11Device** device) override;
  // ID3D11Texture2D
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override;
  // IDXGIResource1
  HRESULT CreateSharedHandle(const SECURITY_ATTRIBUTES* attributes, DWORD access, const char16_t* name,
                             HANDLE* handle) override;
  // IDXGIKeyedMutex
  HRESULT AcquireSync(uint64_t key, DWORD milliseconds) override;
  HRESULT ReleaseSync(uint64_t key) override;

  const D3D11_TEXTURE2D_DESC& desc() const { return desc_; }
  uint32_t subresource_count() const { return static_cast<uint32_t>(layout_.size()); }
  const Subresource& sub(uint32_t index) const { return layout_[index]; }
  uint8_t* memory() const { return memory_; }
  size_t memory_bytes() const { return memory_bytes_; }
  Device* device() const { return device_; }
  bool read_only() const { return read_only_; }
  bool nv12() const { return desc_.Format == DXGI_FORMAT_NV12; }
  // Set for a picture whose chroma is kept as two planes rather than after the luma rows.
  const PlanarChroma* planar() const { return planar_.u ? &planar_ : nullptr; }

  // Whether a command may read (or, with `write`, write) the texture now: a keyed-mutex
  // texture must be acquired, and one opened for reading (or over a decoder's picture) is
  // never written. A refused
  // command is dropped with a diagnostic line, as the platform drops it.
  bool allows(const char* command, bool write);

  // Per subresource; guarded by the device's mutex, which the analysis cannot tie to the texture.
  std::vector<uint8_t> mapped;

  // Publishes the surface (IDXGIResource1) and removes the name again (CloseHandle).
  void unpublish();

 private:
  ~Texture() override;
  // IDXGIKeyedMutex only for a shared texture made with one.
  HRESULT answer(REFIID iid, void* candidate, void** out) override;

  Device* device_;  // referenced
  D3D11_TEXTURE2D_DESC desc_;
  std::vector<Subresource> layout_;
  uint8_t* local_;
  std::unique_ptr<SharedSurface> surface_;
  uint8_t* memory_;
  size_t memory_bytes_;
  bool read_only_;
  std::atomic<bool> held_{false};
  PlanarChroma planar_;
  std::function<void()> release_;
};

// Resolves a resource pointer of this stand-in; null for anything else.
Texture* as_texture(ID3D11Resource* resource);

// The pixels of a B8G8R8A8 subresource as a plane, for fills and blits.
struct Plane {
  uint8_t* pixels;
  size_t pitch;
  uint32_t width;
  uint32_t height;
};
inline Plane plane_of(const Texture& texture, uint32_t subresource) {
  const Subresource& s = texture.sub(subresource);
  return {texture.memory() + s.offset, s.pitch, s.width, s.height};
}

// The device side that textures need (device.cpp).
void retain(Device* device);
void release(Device* device);
ID3D11Device* device_interface(Device* device);
base::Mutex& device_mutex(Device* device);

// A handle that keeps `texture` published until it is closed (security.cpp).
HANDLE make_shared_handle(Texture* texture);

}  // namespace d3d11::detail
