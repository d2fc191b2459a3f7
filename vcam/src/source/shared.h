// What the objects of the media source library have in common: the two module counters
// that `DllCanUnloadNow` reads, the one shape of every COM object (`ComObject`), and the
// records the source, its stream and the frame pump share.
//
// Threads: the camera service calls any object from any of its threads, in parallel with
// the frame pump thread. The counters, `streaming` and `shut_down` are atomics; `source`,
// `format` and `device_manager` each sit behind their own mutex and no code holds two.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "base/guarded.h"
#include "base/mutex.h"
#include "platform/com/server.h"
#include "platform/mf/media_source.h"

namespace vcam {

using com::ComPtr;
using com::HRESULT;

// One count per live object of the library (class factory, activation object, media
// source, stream, weak reference) and one per frame pump thread that has not been joined.
extern std::atomic<int64_t> object_count;
// Outstanding `LockServer(TRUE)` calls; never below 0.
extern std::atomic<int64_t> lock_count;

// Runs the body of an exported or COM entry point. No C++ exception may reach the camera
// service, which would end its process: a failed allocation answers E_OUTOFMEMORY, any
// other exception E_FAIL.
template <typename Body>
HRESULT com_entry(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return com::E_OUTOFMEMORY;
  } catch (...) {
    return com::E_FAIL;
  }
}

// ---------------------------------------------------------------------------------------
// The shape of every COM object

namespace detail {

// Lets weak references reach an object while it lives and find nothing once it has gone.
struct WeakLink {
  base::Mutex mutex;
  class ComIdentity* object GUARDED_BY(mutex) = nullptr;  // cleared before the object goes
};

// The identity of an object (IUnknown, IInspectable, IAgileObject), its weak-reference
// source and its single reference count. Not used on its own: `ComObject` adds the
// interfaces.
class ComIdentity : public com::IInspectable, public com::IWeakReferenceSource {
 public:
  uint32_t COM_CALL AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t COM_CALL Release() override;
  HRESULT COM_CALL QueryInterface(const com::IID& iid, void** out) override;

  // IInspectable
  HRESULT COM_CALL GetIids(com::ULONG* count, com::IID** iids) override;
  HRESULT COM_CALL GetRuntimeClassName(com::HSTRING* name) override;
  HRESULT COM_CALL GetTrustLevel(com::TrustLevel* level) override;

  // IWeakReferenceSource
  HRESULT COM_CALL GetWeakReference(com::IWeakReference** reference) override;

  // A new reference unless the count has already reached 0.
  bool try_add_ref();

 protected:
  ComIdentity();
  virtual ~ComIdentity();
  // The object's own interfaces: the pointer for `iid` (without a reference), or null.
  virtual void* find_interface(const com::IID& iid) = 0;

 private:
  HRESULT query_interface(const com::IID& iid, void** out);

  std::atomic<uint32_t> refs_{1};
  const std::shared_ptr<WeakLink> weak_;
  base::Mutex marshaler_mutex_;
  ComPtr<com::IUnknown> marshaler_ GUARDED_BY(marshaler_mutex_);  // made on first query
};

}  // namespace detail

// A COM object of the library implementing `Interfaces`. The object starts with one
// reference, counts itself in `object_count` while it lives, and answers the interfaces
// every object answers (IUnknown, IInspectable, IAgileObject, IMarshal through the
// free-threaded marshaler, IWeakReferenceSource) plus what `find_interface` names.
template <typename... Interfaces>
class ComObject : public detail::ComIdentity, public Interfaces... {
 public:
  uint32_t COM_CALL AddRef() override { return ComIdentity::AddRef(); }
  uint32_t COM_CALL Release() override { return ComIdentity::Release(); }
  HRESULT COM_CALL QueryInterface(const com::IID& iid, void** out) override {
    // A C host may pass a null identifier; it is not passed on as a reference.
    if (com::is_null_guid(&iid)) return com::E_POINTER;
    return ComIdentity::QueryInterface(iid, out);
  }
};

// Takes over the creation reference of a new object.
template <typename Interface>
ComPtr<Interface> adopt(Interface* object) {
  ComPtr<Interface> owned;
  owned.Attach(object);
  return owned;
}

// ---------------------------------------------------------------------------------------
// Shared records

// The negotiated sample format.
struct StreamFormat {
  uint32_t width;
  uint32_t height;
  uint32_t fps;  // the frame rate's numerator
  bool operator==(const StreamFormat&) const = default;
};
inline constexpr StreamFormat kInitialFormat{1920, 1080, 30};

// Shared by the source, the stream and the frame pump; freed when the last lets go.
struct StreamShared {
  ComPtr<mf::IMFStreamDescriptor> stream_descriptor;
  ComPtr<mf::IMFMediaEventQueue> stream_events;
  // A strong back-reference to the source, set at construction and cleared by `Shutdown`,
  // which so breaks the cycle source → shared → source.
  base::Guarded<ComPtr<mf::IMFMediaSourceEx>> source;
  base::Guarded<StreamFormat> format{kInitialFormat};
  // Given by the camera service; read by the pump at its next format set-up.
  base::Guarded<ComPtr<mf::IMFDXGIDeviceManager>> device_manager;
  std::atomic<bool> streaming{false};
  std::atomic<bool> shut_down{false};  // once true, never false again
  // Raised by each `Stop`, after `streaming` is cleared: requests made before it are dropped.
  std::atomic<uint64_t> stops{0};
  // Raised by each accepted `Start`: the pump sets up again after a failed set-up.
  std::atomic<uint64_t> starts{0};
};

// One `RequestSample` on its way to the pump: the token, when there was one, behind an
// agile reference, and the `stops` count when it was made.
struct SampleRequest {
  ComPtr<com::IAgileReference> token;
  uint64_t stops = 0;
};

}  // namespace vcam
