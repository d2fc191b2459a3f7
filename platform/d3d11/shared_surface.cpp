#include "platform/d3d11/shared_surface.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace d3d11::detail {

// How many processes can hold one name at a time.
constexpr size_t kMaxHolders = 64;

// One process's references to the name: its publisher's handle and its textures opened by
// name.
struct NameHolder {
  int32_t pid;
  uint32_t count;
};

// Written at the start of the shared object. `magic` is stored last, so a reader that sees
// it sees the rest.
struct SurfaceHeader {
  std::atomic<uint32_t> magic;
  uint32_t version;
  uint32_t width;
  uint32_t height;
  uint32_t mip_levels;
  uint32_t array_size;
  uint32_t format;
  uint32_t bind_flags;
  uint32_t misc_flags;
  uint64_t data_bytes;
  pthread_mutex_t mutex;  // the keyed mutex
  // As on the platform, the name lives while any reference to the texture does: the
  // publisher's handle or a texture opened by name, in any process. References of a process
  // that died count no more. Once none is left the name is removed for good (`removed`), even
  // if an opener found the object a moment before.
  pthread_mutex_t names;  // guards `removed` and `holders`; robust, held for short work only
  uint32_t removed;
  NameHolder holders[kMaxHolders];
};

namespace {

constexpr uint32_t kMagic = 0x54565346;  // "TVSF"
constexpr uint32_t kVersion = 2;
// The pixels start on their own page so a reader can map them read-only.
constexpr size_t kHeaderBytes = 4096;
static_assert(sizeof(SurfaceHeader) <= kHeaderBytes);
// A name whose publisher has not finished writing its header for this long was abandoned.
constexpr time_t kUnfinishedSeconds = 2;

HRESULT errno_result(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return E_ACCESSDENIED;
    case ENOENT:
      return E_NOT_FOUND;
    case ENOMEM:
    case ENOSPC:
    case EFBIG:
      return E_OUTOFMEMORY;
    case EINVAL:
    case ENAMETOOLONG:
      return E_INVALIDARG;
    default:
      return E_FAIL;
  }
}

bool process_alive(int32_t pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

HRESULT init_mutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  const int rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? S_OK : E_FAIL;
}

void fill_header(SurfaceHeader* header, const D3D11_TEXTURE2D_DESC& desc, size_t data_bytes) {
  header->version = kVersion;
  header->width = desc.Width;
  header->height = desc.Height;
  header->mip_levels = desc.MipLevels;
  header->array_size = desc.ArraySize;
  header->format = desc.Format;
  header->bind_flags = desc.BindFlags;
  header->misc_flags = desc.MiscFlags;
  header->data_bytes = data_bytes;
}

D3D11_TEXTURE2D_DESC desc_from(const SurfaceHeader* header) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = header->width;
  desc.Height = header->height;
  desc.MipLevels = header->mip_levels;
  desc.ArraySize = header->array_size;
  desc.Format = static_cast<DXGI_FORMAT>(header->format);
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = header->bind_flags;
  desc.CPUAccessFlags = 0;
  desc.MiscFlags = header->misc_flags;
  return desc;
}

// Holds the name lock of a header for one short piece of work. A holder that died mid-work
// leaves the table as it was at some step of one update, which the liveness checks absorb.
class NamesLock {
 public:
  explicit NamesLock(SurfaceHeader* header) : header_(header) {
    const int rc = pthread_mutex_lock(&header_->names);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&header_->names);
    locked_ = rc == 0 || rc == EOWNERDEAD;
  }
  ~NamesLock() {
    if (locked_) pthread_mutex_unlock(&header_->names);
  }
  NamesLock(const NamesLock&) = delete;
  NamesLock& operator=(const NamesLock&) = delete;
  bool locked() const { return locked_; }

 private:
  SurfaceHeader* header_;
  bool locked_ = false;
};

// Whether a live process still holds a reference; called with the name lock held.
bool referenced(const SurfaceHeader* header) {
  for (const NameHolder& holder : header->holders) {
    if (holder.count > 0 && process_alive(holder.pid)) return true;
  }
  return false;
}

// Adds a reference of this process to a live name; called with the name lock held. A name
// no live process holds any more is gone, as it would be on the platform.
HRESULT add_reference(SurfaceHeader* header) {
  if (header->removed != 0 || !referenced(header)) {
    header->removed = 1;
    return E_NOT_FOUND;
  }
  const int32_t self = static_cast<int32_t>(getpid());
  NameHolder* free_slot = nullptr;
  for (NameHolder& holder : header->holders) {
    if (holder.pid == self && holder.count > 0) {
      ++holder.count;
      return S_OK;
    }
    if (!free_slot && (holder.count == 0 || !process_alive(holder.pid))) free_slot = &holder;
  }
  if (!free_slot) return E_OUTOFMEMORY;
  *free_slot = {self, 1};
  return S_OK;
}

// Drops a reference of this process; called with the name lock held. True when it was the
// last reference any live process held: the name is then removed.
bool drop_reference(SurfaceHeader* header) {
  const int32_t self = static_cast<int32_t>(getpid());
  for (NameHolder& holder : header->holders) {
    if (holder.pid == self && holder.count > 0) {
      if (--holder.count == 0) holder.pid = 0;
      break;
    }
  }
  if (header->removed != 0 || referenced(header)) return false;
  header->removed = 1;
  return true;
}

// Removes `name` when it still names the object `inode`; a later publisher may have taken
// the name over after this object was given up.
void unlink_if_ours(const std::string& name, uint64_t inode) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_ino) == inode) shm_unlink(name.c_str());
  close(fd);
}

// Whether the object under `name` may be replaced: no live process holds a reference to it
// any more (its holders died without letting go), or it never finished its header. Objects
// of other users are never replaced.
bool stale(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) return errno == ENOENT;
  struct stat st {};
  bool result = false;
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) {
    if (static_cast<size_t>(st.st_size) < kHeaderBytes) {
      result = time(nullptr) - st.st_ctime >= kUnfinishedSeconds;
    } else if (void* map = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
               map != MAP_FAILED) {
      auto* header = static_cast<SurfaceHeader*>(map);
      if (header->magic.load(std::memory_order_acquire) != kMagic || header->version != kVersion) {
        result = time(nullptr) - st.st_ctime >= kUnfinishedSeconds;
      } else if (NamesLock lock(header); lock.locked()) {
        result = header->removed != 0 || !referenced(header);
        if (result) header->removed = 1;
      }
      munmap(map, kHeaderBytes);
    }
  }
  close(fd);
  return result;
}

#if defined(__SANITIZE_THREAD__)
#define TOVRA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOVRA_THREAD_SANITIZER 1
#endif
#endif

int lock_within(pthread_mutex_t* mutex, uint32_t milliseconds) {
#ifdef TOVRA_THREAD_SANITIZER
  // The thread sanitizer of clang 14 does not see pthread_mutex_clocklock, and sees a robust
  // mutex taken over from a dead owner only through trylock; it would then report every
  // unlock as an unlock of an unlocked mutex. So under it the wait polls.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) return rc;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
#else
  // The monotonic clock keeps the wait bounded when the wall clock is set.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

// Reads one byte of every page of a fresh mapping. On a virtual machine the first access
// through each new page table entry costs about as much as a page fault (3-4 ms for a
// 1080p picture, ten times its copy), page tables filled or not; the copy that follows the
// open holds the keyed mutex, so that cost is paid here instead. The bytes may be written
// meanwhile and are not used, so the thread sanitizer does not watch the loop.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("thread")))
#endif
void touch_pages(const uint8_t* data, size_t bytes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const volatile uint8_t* pages = data;
  for (size_t offset = 0; offset < bytes; offset += page) static_cast<void>(pages[offset]);
}

// The mappings of objects that this process opened by name, kept a while after the surface
// that used one is gone. Readers open the texture for every frame (the preview, the
// camera's frame pump) as the platform has them do, where an open maps no memory anew; here
// mapping the pixels and touching them afresh costs more than the copy it is made for, so a
// later open of the same object takes its kept mapping back. A kept mapping keeps its object
// alive, so device and inode name one object for as long as it is kept; and it is kept only
// while the process has a device, which could open it again.
class KeptMappings {
 public:
  struct Mapping {
    dev_t device = 0;
    ino_t inode = 0;
    size_t total = 0;
    bool writable = false;
    void* header = nullptr;
    void* data = nullptr;
  };

  // Takes a kept mapping of the object, if there is one.
  bool take(const struct stat& object, bool writable, Mapping* out) {
    base::MutexLock lock(mutex_);
    if (released_) return false;
    for (size_t i = 0; i < idle_.size(); ++i) {
      const Mapping& m = idle_[i];
      if (m.device == object.st_dev && m.inode == object.st_ino &&
          m.total == static_cast<size_t>(object.st_size) && m.writable == writable) {
        *out = m;
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        in_use_.push_back(*out);
        return true;
      }
    }
    return false;
  }

  // Notes a new mapping of an opened object, so that it is kept when its surface goes.
  void lend(const Mapping& mapping) {
    base::MutexLock lock(mutex_);
    if (!released_) in_use_.push_back(mapping);
  }

  // Keeps the mapping whose pixels start at `data` if it was lent; the oldest kept one
  // beyond the limit is unmapped. False for a mapping that was never lent.
  bool give_back(const void* data) {
    Mapping dropped;
    {
      base::MutexLock lock(mutex_);
      auto it = std::find_if(in_use_.begin(), in_use_.end(), [&](const Mapping& m) { return m.data == data; });
      if (it == in_use_.end()) return false;
      idle_.push_back(*it);
      in_use_.erase(it);
      if (idle_.size() <= kKept) return true;
      dropped = idle_.front();
      idle_.erase(idle_.begin());
    }
    munmap(dropped.data, dropped.total - kHeaderBytes);
    munmap(dropped.header, kHeaderBytes);
    return true;
  }

  // A device was made, or the last one went: what no device of the process can open again
  // is not kept, so a process that stops using the texture lets go of its memory too.
  void device_made() {
    base::MutexLock lock(mutex_);
    ++devices_;
  }
  void device_gone() {
    std::vector<Mapping> idle;
    {
      base::MutexLock lock(mutex_);
      if (--devices_ > 0) return;
      idle.swap(idle_);
    }
    for (const Mapping& m : idle) {
      munmap(m.data, m.total - kHeaderBytes);
      munmap(m.header, kHeaderBytes);
    }
  }

  // Unmaps the kept mappings and frees the lists, for good: from here every surface unmaps
  // its own mapping. Surfaces still open keep theirs until they go.
  void release() {
    std::vector<Mapping> idle;
    std::vector<Mapping> in_use;
    {
      base::MutexLock lock(mutex_);
      released_ = true;
      idle.swap(idle_);
      in_use.swap(in_use_);
    }
    for (const Mapping& m : idle) {
      munmap(m.data, m.total - kHeaderBytes);
      munmap(m.header, kHeaderBytes);
    }
  }

 private:
  // A reader or two of one texture each; the preview and the camera's pump in one process.
  static constexpr size_t kKept = 2;
  base::Mutex mutex_;
  std::vector<Mapping> in_use_ GUARDED_BY(mutex_);
  std::vector<Mapping> idle_ GUARDED_BY(mutex_);
  size_t devices_ GUARDED_BY(mutex_) = 0;
  bool released_ GUARDED_BY(mutex_) = false;
};

KeptMappings& kept_mappings() {
  // Never destroyed, as surfaces may still be dropped while the process exits; built in
  // static storage, which goes with the code that uses it.
  alignas(KeptMappings) static unsigned char storage[sizeof(KeptMappings)];
  static KeptMappings* mappings = new (storage) KeptMappings;
  return *mappings;
}

// A library that holds this code (the camera plug-in) may be unloaded while the process goes
// on: what the kept mappings hold goes with it, at unload or at exit.
struct ReleaseKeptMappings {
  ~ReleaseKeptMappings() { kept_mappings().release(); }
} release_kept_mappings;

}  // namespace

void device_made() { kept_mappings().device_made(); }
void device_gone() { kept_mappings().device_gone(); }

SharedSurface::~SharedSurface() {
  unpublish();
  // The name goes with the last reference, whether or not the mapping is kept for reuse.
  if (holds_name_) release_name();
  if (data_ && kept_mappings().give_back(data_)) return;
  if (data_) munmap(data_, data_bytes_);
  if (header_) munmap(header_, header_bytes_);
}

HRESULT SharedSurface::create(const D3D11_TEXTURE2D_DESC& desc, size_t data_bytes, std::unique_ptr<SharedSurface>* out) {
  void* map = mmap(nullptr, kHeaderBytes + data_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return E_OUTOFMEMORY;
  std::unique_ptr<SharedSurface> surface(new SharedSurface());
  surface->header_ = static_cast<SurfaceHeader*>(map);
  surface->header_bytes_ = kHeaderBytes;
  surface->data_ = static_cast<uint8_t*>(map) + kHeaderBytes;
  surface->data_bytes_ = data_bytes;
  fill_header(surface->header_, desc, data_bytes);
  if (HRESULT hr = init_mutex(&surface->header_->mutex); failed(hr)) return hr;
  surface->header_->magic.store(kMagic, std::memory_order_release);
  *out = std::move(surface);
  return S_OK;
}

HRESULT SharedSurface::map_fd(int fd, size_t total, bool writable) {
  void* header = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (header == MAP_FAILED) return errno_result(errno);
  const int protection = PROT_READ | (writable ? PROT_WRITE : 0);
  // Readers open the texture for every frame and then read all of it, most while holding
  // the keyed mutex: fill the page tables in one go here, before the lock, rather than one
  // page fault at a time under it.
  void* data = mmap(nullptr, total - kHeaderBytes, protection, MAP_SHARED | MAP_POPULATE, fd, kHeaderBytes);
  if (data == MAP_FAILED) {
    const int error = errno;
    munmap(header, kHeaderBytes);
    return errno_result(error);
  }
  header_ = static_cast<SurfaceHeader*>(header);
  header_bytes_ = kHeaderBytes;
  data_ = static_cast<uint8_t*>(data);
  data_bytes_ = total - kHeaderBytes;
  return S_OK;
}

HRESULT SharedSurface::open(const std::string& shm_name, bool writable, std::unique_ptr<SharedSurface>* out) {
  const int fd = shm_open(shm_name.c_str(), O_RDWR, 0);
  if (fd < 0) return errno_result(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return E_FAIL;
  }
  // Refuse an object that another user placed under our name, or one others may write.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return E_ACCESSDENIED;
  }
  if (static_cast<size_t>(st.st_size) <= kHeaderBytes) {
    close(fd);
    return E_NOT_FOUND;  // still being created
  }
  std::unique_ptr<SharedSurface> surface(new SharedSurface());
  const size_t total = static_cast<size_t>(st.st_size);
  KeptMappings::Mapping kept;
  if (kept_mappings().take(st, writable, &kept)) {
    close(fd);
    surface->header_ = static_cast<SurfaceHeader*>(kept.header);
    surface->header_bytes_ = kHeaderBytes;
    surface->data_ = static_cast<uint8_t*>(kept.data);
    surface->data_bytes_ = total - kHeaderBytes;
  } else {
    const HRESULT hr = surface->map_fd(fd, total, writable);
    close(fd);
    if (failed(hr)) return hr;
    touch_pages(surface->data_, surface->data_bytes_);
    kept_mappings().lend({st.st_dev, st.st_ino, total, writable, surface->header_, surface->data_});
  }
  const SurfaceHeader* header = surface->header_;
  if (header->magic.load(std::memory_order_acquire) != kMagic || header->version != kVersion) return E_NOT_FOUND;
  if (header->data_bytes != surface->data_bytes_) return E_INVALIDARG;
  {
    NamesLock lock(surface->header_);
    if (!lock.locked()) return E_FAIL;
    if (HRESULT hr = add_reference(surface->header_); failed(hr)) return hr;
  }
  surface->holds_name_ = true;
  surface->shm_name_ = shm_name;
  surface->inode_ = static_cast<uint64_t>(st.st_ino);
  *out = std::move(surface);
  return S_OK;
}

HRESULT SharedSurface::publish(const std::string& shm_name) {
  if (published()) return DXGI_ERROR_INVALID_CALL;
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return errno_result(errno);
    if (attempt > 0 || !stale(shm_name)) return DXGI_ERROR_NAME_ALREADY_EXISTS;
    shm_unlink(shm_name.c_str());
  }
  if (fd < 0) return DXGI_ERROR_NAME_ALREADY_EXISTS;
  auto fail = [&](HRESULT hr) {
    close(fd);
    shm_unlink(shm_name.c_str());
    return hr;
  };
  if (fchmod(fd, 0600) != 0) return fail(errno_result(errno));
  const size_t total = kHeaderBytes + data_bytes_;
  if (ftruncate(fd, static_cast<off_t>(total)) != 0) return fail(E_OUTOFMEMORY);
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(E_FAIL);

  SurfaceHeader* old_header = header_;
  uint8_t* old_data = data_;
  const size_t old_header_bytes = header_bytes_;
  if (HRESULT hr = map_fd(fd, total, true); failed(hr)) return fail(hr);
  close(fd);
  fill_header(header_, desc_from(old_header), data_bytes_);
  HRESULT hr = init_mutex(&header_->mutex);
  if (succeeded(hr)) hr = init_mutex(&header_->names);
  if (failed(hr)) {
    munmap(data_, data_bytes_);
    munmap(header_, header_bytes_);
    header_ = old_header;
    data_ = old_data;
    header_bytes_ = old_header_bytes;
    shm_unlink(shm_name.c_str());
    return hr;
  }
  // The handle about to be made is the first reference to the name.
  header_->holders[0] = {static_cast<int32_t>(getpid()), 1};
  std::memcpy(data_, old_data, data_bytes_);
  header_->magic.store(kMagic, std::memory_order_release);
  pthread_mutex_destroy(&old_header->mutex);
  munmap(old_data, data_bytes_);
  munmap(old_header, old_header_bytes);
  shm_name_ = shm_name;
  inode_ = static_cast<uint64_t>(st.st_ino);
  published_ = true;
  holds_name_ = true;
  return S_OK;
}

void SharedSurface::unpublish() {
  if (!published_) return;
  published_ = false;
  release_name();
}

void SharedSurface::release_name() {
  holds_name_ = false;
  NamesLock lock(header_);
  // Without the lock the reference stays counted; the name then lasts until this process
  // ends, which is what the platform does with a handle it cannot close.
  if (lock.locked() && drop_reference(header_)) unlink_if_ours(shm_name_, inode_);
}

D3D11_TEXTURE2D_DESC SharedSurface::desc() const { return desc_from(header_); }

HRESULT SharedSurface::acquire(uint32_t milliseconds) {
  int rc;
  if (milliseconds == INFINITE) {
    rc = pthread_mutex_lock(&header_->mutex);
  } else if (milliseconds == 0) {
    rc = pthread_mutex_trylock(&header_->mutex);
  } else {
    rc = lock_within(&header_->mutex, milliseconds);
  }
  switch (rc) {
    case 0:
      return S_OK;
    case EBUSY:
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    case EOWNERDEAD:
      // The holder died mid-copy: the lock is usable again, the content may be torn. Hand
      // the lock back so the next acquire of anyone succeeds.
      pthread_mutex_consistent(&header_->mutex);
      pthread_mutex_unlock(&header_->mutex);
      return WAIT_ABANDONED;
    case EDEADLK:
      // This thread holds the lock through another texture of the same name: on the
      // platform that acquire waits out its time and fails.
      if (milliseconds == INFINITE) return DXGI_ERROR_INVALID_CALL;
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
      return WAIT_TIMEOUT;
    case ENOTRECOVERABLE:
      return DXGI_ERROR_DEVICE_REMOVED;
    default:
      return E_FAIL;
  }
}

HRESULT SharedSurface::release() {
  const int rc = pthread_mutex_unlock(&header_->mutex);
  return rc == 0 ? S_OK : DXGI_ERROR_INVALID_CALL;
}

}  // namespace d3d11::detail
