// The camera service's buffers: the memory of the buffers its PipeWire node sends (shared
// memory the service makes and maps once), and the sample allocators it gives media sources,
// whose samples are textures over that memory, of the device the allocator was made for. So
// the source draws each picture straight into the buffer that goes out, and the service only
// queues it.
//
// A buffer is free (the allocator may lend it), lent (a texture over it lives: the source
// draws into it, or the service still holds its sample) or sent (queued to PipeWire until the
// stream hands it back). It is free again once it is neither lent nor sent. The memory of a
// buffer the stream removes stays mapped while a texture over it lives.
//
// Threads: the service's loop thread adds, removes, sends and takes back buffers; the source's
// pump thread allocates samples; a texture may go on any thread. One mutex guards the buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/d3d11/d3d11.h"
#include "platform/mf/media_source.h"

namespace camera_service {

using com::ComPtr;

// The memory of one buffer: a shared-memory file of `size` bytes, mapped once (its pages
// taken when the pool first lends it), unmapped and closed when the last holder lets go.
class BufferMemory {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<BufferMemory>> create(size_t size);
  ~BufferMemory();
  BufferMemory(const BufferMemory&) = delete;
  BufferMemory& operator=(const BufferMemory&) = delete;

  int fd() const { return fd_; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  BufferMemory(int fd, uint8_t* data, size_t size) : fd_(fd), data_(data), size_(size) {}
  int fd_;
  uint8_t* data_;
  size_t size_;
};

// The camera service's device, which it shares with the source through a device manager, as
// the platform's camera service does.
struct ServiceDevice {
  ComPtr<d3d11::ID3D11Device> device;
  ComPtr<mf::IMFDXGIDeviceManager> manager;
  [[nodiscard]] static base::Result<ServiceDevice> create();
};

// The pictures of one format: `width` x `height` BGRA, rows `stride` bytes apart.
struct PictureFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  size_t bytes() const { return size_t{stride} * height; }
  // What a buffer holds: the picture and, past its last row, the bytes that the video
  // processor's reads may run past a row.
  size_t buffer_bytes() const;
};

class BufferPool {
 public:
  explicit BufferPool(PictureFormat format);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  const PictureFormat& format() const { return format_; }
  // An allocator for a source: samples of this pool's buffers, textures of `device`.
  ComPtr<mf::IMFVideoSampleAllocatorEx> allocator(const ServiceDevice& device) const;

  // Loop thread. `buffer` stands for one buffer of the stream, sent until `returned`.
  void add(void* buffer, std::shared_ptr<BufferMemory> memory);
  void remove(void* buffer);
  // The stream handed `buffer` back.
  void returned(void* buffer);
  // The buffer that `sample` (one of the allocator's) was drawn into, now sent; none for a
  // sample of another kind or of a buffer removed meanwhile.
  void* send_sample(mf::IMFSample* sample);
  // A buffer to send, now sent: `wanted` when it is back and still holds the picture last
  // sent in it (to send that again), else none; without `wanted`, any free one (for a picture
  // copied in).
  struct Taken {
    void* buffer;
    uint8_t* data;
  };
  std::optional<Taken> send_free(void* wanted = nullptr);

  // The buffers and their states, shared with the allocator and with every texture over a
  // buffer: either may outlive the pool.
  struct State;

 private:
  const PictureFormat format_;
  const std::shared_ptr<State> state_;
};

}  // namespace camera_service
