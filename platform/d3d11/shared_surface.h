// The memory of a shareable texture: a header page with the texture's description and a
// process-shared robust mutex, followed by the pixels. It starts anonymous; publishing gives
// it a POSIX shared-memory name (mode 0600) under which other processes open it.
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

class SharedSurface {
 public:
  ~SharedSurface();
  SharedSurface(const SharedSurface&) = delete;
  SharedSurface& operator=(const SharedSurface&) = delete;

  // A surface of `data_bytes` bytes of pixels, not yet visible to other processes.
  static HRESULT create(const D3D11_TEXTURE2D_DESC& desc, size_t data_bytes, std::unique_ptr<SharedSurface>* out);
  // Opens a published surface. `writable` false maps the pixels read-only.
  static HRESULT open(const std::string& shm_name, bool writable, std::unique_ptr<SharedSurface>* out);

  // Moves the surface to the shared-memory object `shm_name` (created 0600, owner only).
  // DXGI_ERROR_NAME_ALREADY_EXISTS when a live surface carries the name; a name left by a
  // process that died is taken over. The mutex must not be held.
  HRESULT publish(const std::string& shm_name);
  // Removes the name again (when it still names this surface); the memory stays mapped.
  void unpublish();
  bool published() const { return !shm_name_.empty(); }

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

  SurfaceHeader* header_ = nullptr;
  size_t header_bytes_ = 0;
  uint8_t* data_ = nullptr;
  size_t data_bytes_ = 0;
  std::string shm_name_;  // set while published by this process
  uint64_t inode_ = 0;     // of the published object, to recognise the name as ours
};

}  // namespace d3d11::detail
