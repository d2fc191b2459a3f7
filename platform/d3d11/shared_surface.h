// The memory of a shareable texture: a header page with the texture's description, a
// process-shared robust mutex and the references to its name, followed by the pixels. It
// starts anonymous; publishing gives it a POSIX shared-memory name (mode 0600) under which
// other processes open it. The name lasts while the publisher's handle or any surface opened
// by name, in any live process, refers to it; the last one to let go removes it.
//
// Thread use: `acquire` and `release` may be called from any thread (the thread that
// acquired must release); the rest belongs to the texture that owns the surface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/d3d11/d3d11.h"

namespace d3d11::detail {

struct SurfaceHeader;

// The devices of this process, counted: the mappings of opened surfaces are kept for a later
// open only while there is one.
void device_made();
void device_gone();

class SharedSurface {
 public:
  ~SharedSurface();
  SharedSurface(const SharedSurface&) = delete;
  SharedSurface& operator=(const SharedSurface&) = delete;

  // A surface of `data_bytes` bytes of pixels, not yet visible to other processes.
  static HRESULT create(const D3D11_TEXTURE2D_DESC& desc, size_t data_bytes, std::unique_ptr<SharedSurface>* out);
  // Opens a published surface and takes a reference to its name, held until the surface is
  // dropped. `writable` false maps the pixels read-only. E_NOT_FOUND once no live reference
  // is left.
  static HRESULT open(const std::string& shm_name, bool writable, std::unique_ptr<SharedSurface>* out);

  // Moves the surface to the shared-memory object `shm_name` (created 0600, owner only) and
  // takes the first reference to the name, for the publisher's handle.
  // DXGI_ERROR_NAME_ALREADY_EXISTS while a live process refers to a surface of that name; a
  // name that only dead processes held is taken over. The mutex must not be held.
  HRESULT publish(const std::string& shm_name);
  // Drops the publisher's reference (its handle was closed); the name goes with the last
  // reference. The memory stays mapped.
  void unpublish();
  bool published() const { return published_; }

  uint8_t* data() const { return data_; }
  size_t data_bytes() const { return data_bytes_; }
  D3D11_TEXTURE2D_DESC desc() const;

  // Keyed-mutex answers: S_OK, WAIT_TIMEOUT, WAIT_ABANDONED (made consistent and left free),
  // or a failure code.
  HRESULT acquire(uint32_t milliseconds);
  HRESULT release();

 private:
  SharedSurface() = default;
  HRESULT map_fd(int fd, size_t total, bool writable);
  // Drops this surface's reference to its name, removing the name when it was the last.
  void release_name();

  SurfaceHeader* header_ = nullptr;
  size_t header_bytes_ = 0;
  uint8_t* data_ = nullptr;
  size_t data_bytes_ = 0;
  std::string shm_name_;     // the name this surface was published or opened under
  uint64_t inode_ = 0;        // of the named object, to recognise the name as ours
  bool published_ = false;    // the publisher's reference (its handle) is held
  bool holds_name_ = false;   // this surface holds a reference to the name
};

}  // namespace d3d11::detail
