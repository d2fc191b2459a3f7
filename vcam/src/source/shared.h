// What the objects of the media source library have in common: the two module counters
// that `DllCanUnloadNow` reads, the one shape of every COM object (`ComObject`), and the
// records the source, its stream and the frame pump share.
//
// Threads: the camera service calls any object from any of its threads, in parallel with
// the frame pump thread. The counters, `streaming` and `shut_down` are atomics; `source`,
// `format`, `device_manager` and `allocator` each sit behind their own mutex and no code
// holds two.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "base/guarded.h"
#include "base/mutex.h"
#include "platform/com/object.h"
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

// The library's objects and their weak references count themselves in `object_count`.
struct Module {
  static void object_made() { object_count.fetch_add(1, std::memory_order_relaxed); }
  static void object_gone() { object_count.fetch_sub(1, std::memory_order_relaxed); }
};

namespace detail {

// The free-threaded marshaler an object aggregates, made on the first query for IMarshal.
class Marshaler {
 public:
  // The marshaler's IMarshal, which counts on `outer`'s reference count.
  HRESULT query(com::IUnknown* outer, void** out);

 private:
  base::Mutex marshaler_mutex_;
  ComPtr<com::IUnknown> marshaler_ GUARDED_BY(marshaler_mutex_);  // made on first query
};

// IInspectable of an object without a runtime class: no identifiers, no name, base trust.
HRESULT no_iids(com::ULONG* count, com::IID** iids);
HRESULT no_runtime_class_name(com::HSTRING* name);
HRESULT base_trust(com::TrustLevel* level);

}  // namespace detail

// A COM object of the library implementing `Interfaces`. The object starts with one
// reference, counts itself in `object_count` while it lives, and answers the interfaces
// every object answers (IUnknown, IInspectable, IAgileObject, IMarshal through the
// free-threaded marshaler, IWeakReferenceSource) plus `Interfaces` and those they extend.
template <typename... Interfaces>
class ComObject : public com::ObjectIn<Module, com::IInspectable, com::IAgileObject, com::WeakReferenceSource<Module>,
                                       Interfaces...> {
 public:
  HRESULT COM_CALL GetIids(com::ULONG* count, com::IID** iids) override { return detail::no_iids(count, iids); }
  HRESULT COM_CALL GetRuntimeClassName(com::HSTRING* name) override { return detail::no_runtime_class_name(name); }
  HRESULT COM_CALL GetTrustLevel(com::TrustLevel* level) override { return detail::base_trust(level); }

 protected:
  HRESULT answer(const com::IID& iid, void* candidate, void** out) override {
    if (!(iid == com::IID_IMarshal)) return Base::answer(iid, candidate, out);
    return com_entry([&] { return marshaler_.query(this->identity(), out); });
  }

 private:
  using Base = typename ComObject::ObjectIn;
  detail::Marshaler marshaler_;
};

using com::adopt;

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
  // The sample allocator the camera service gave, if any; read by the pump at its next
  // format set-up, which then draws into its samples.
  base::Guarded<ComPtr<mf::IMFVideoSampleAllocatorEx>> allocator;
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
