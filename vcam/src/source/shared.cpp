/*
 * Defines the two module counters and the out-of-line helpers behind every `ComObject`: the
 * free-threaded marshaler, made on the first IMarshal query, and the fixed IInspectable answers
 * for objects without a runtime class.
 */
#include "vcam/src/source/shared.h"

namespace vcam {

std::atomic<int64_t> object_count{0};
std::atomic<int64_t> lock_count{0};

namespace detail {

HRESULT Marshaler::query(com::IUnknown* outer, void** out) {
  ComPtr<com::IUnknown> marshaler;
  {
    base::MutexLock lock(marshaler_mutex_);
    if (!marshaler_) {
      // `outer` is the controlling unknown, so the marshaler's references count on the object that
      // aggregates it. A failed or empty creation leaves `marshaler_` null, so the next query
      // tries again.
      const HRESULT hr = com::CoCreateFreeThreadedMarshaler(outer, marshaler_.ReleaseAndGetAddressOf());
      if (com::failed(hr)) return hr;
      if (!marshaler_) return com::E_POINTER;
    }
    // The copy keeps the marshaler alive after the lock is released, so `QueryInterface` never
    // runs with the mutex held.
    marshaler = marshaler_;
  }
  return marshaler->QueryInterface(com::IID_IMarshal, out);
}

HRESULT no_iids(com::ULONG* count, com::IID** iids) {
  if (count == nullptr || iids == nullptr) return com::E_POINTER;
  *count = 0;
  *iids = nullptr;
  return com::S_OK;
}

HRESULT no_runtime_class_name(com::HSTRING* name) {
  if (name == nullptr) return com::E_POINTER;
  *name = nullptr;
  return com::S_OK;
}

HRESULT base_trust(com::TrustLevel* level) {
  if (level == nullptr) return com::E_POINTER;
  *level = com::BaseTrust;
  return com::S_OK;
}

}  // namespace detail
}  // namespace vcam
