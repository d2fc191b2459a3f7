#include "vcam/src/source/shared.h"

namespace vcam {

std::atomic<int64_t> object_count{0};
std::atomic<int64_t> lock_count{0};

namespace detail {
namespace {

// A weak reference: resolves to the object while it has references, to null after.
class WeakReference final : public com::IWeakReference {
 public:
  explicit WeakReference(std::shared_ptr<WeakLink> link) : link_(std::move(link)) {
    object_count.fetch_add(1, std::memory_order_relaxed);
  }

  HRESULT COM_CALL QueryInterface(const com::IID& iid, void** out) override {
    if (out == nullptr) return com::E_POINTER;
    if (iid == com::IID_IUnknown || iid == com::IID_IWeakReference || iid == com::IID_IAgileObject) {
      *out = static_cast<com::IWeakReference*>(this);
      AddRef();
      return com::S_OK;
    }
    *out = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t COM_CALL AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t COM_CALL Release() override {
    const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  HRESULT COM_CALL Resolve(const com::IID& iid, com::IInspectable** object) override {
    return com_entry([&] { return resolve(iid, object); });
  }

 private:
  ~WeakReference() { object_count.fetch_sub(1, std::memory_order_relaxed); }

  HRESULT resolve(const com::IID& iid, com::IInspectable** object) {
    if (object == nullptr) return com::E_POINTER;
    *object = nullptr;
    ComIdentity* target = nullptr;
    {
      base::MutexLock lock(link_->mutex);
      if (link_->object != nullptr && link_->object->try_add_ref()) target = link_->object;
    }
    if (target == nullptr) return com::S_OK;
    // The query and the release of the temporary reference run without the link's lock:
    // a last release takes it to unlink the object.
    const HRESULT hr = target->QueryInterface(iid, reinterpret_cast<void**>(object));
    target->Release();
    return hr;
  }

  const std::shared_ptr<WeakLink> link_;
  std::atomic<uint32_t> refs_{1};
};

}  // namespace

ComIdentity::ComIdentity() : weak_(std::make_shared<WeakLink>()) {
  weak_->object = this;
  object_count.fetch_add(1, std::memory_order_relaxed);
}

ComIdentity::~ComIdentity() { object_count.fetch_sub(1, std::memory_order_relaxed); }

uint32_t ComIdentity::Release() {
  const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    {
      base::MutexLock lock(weak_->mutex);
      weak_->object = nullptr;
    }
    delete this;
  }
  return left;
}

bool ComIdentity::try_add_ref() {
  uint32_t refs = refs_.load(std::memory_order_relaxed);
  while (refs != 0) {
    if (refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

HRESULT ComIdentity::QueryInterface(const com::IID& iid, void** out) {
  if (com::is_null_guid(&iid) || out == nullptr) return com::E_POINTER;
  *out = nullptr;
  return com_entry([&] { return query_interface(iid, out); });
}

HRESULT ComIdentity::query_interface(const com::IID& iid, void** out) {
  if (iid == com::IID_IUnknown || iid == com::IID_IInspectable || iid == com::IID_IAgileObject) {
    *out = static_cast<com::IInspectable*>(this);
  } else if (iid == com::IID_IWeakReferenceSource) {
    *out = static_cast<com::IWeakReferenceSource*>(this);
  } else if (iid == com::IID_IMarshal) {
    ComPtr<com::IUnknown> marshaler;
    {
      base::MutexLock lock(marshaler_mutex_);
      if (!marshaler_) {
        const HRESULT hr = com::CoCreateFreeThreadedMarshaler(static_cast<com::IInspectable*>(this),
                                                              marshaler_.ReleaseAndGetAddressOf());
        if (com::failed(hr)) return hr;
        if (!marshaler_) return com::E_POINTER;
      }
      marshaler = marshaler_;
    }
    // The marshaler's IMarshal counts on this object's reference count.
    return marshaler->QueryInterface(iid, out);
  } else {
    *out = find_interface(iid);
  }
  if (*out == nullptr) return com::E_NOINTERFACE;
  AddRef();
  return com::S_OK;
}

HRESULT ComIdentity::GetIids(com::ULONG* count, com::IID** iids) {
  if (count == nullptr || iids == nullptr) return com::E_POINTER;
  *count = 0;
  *iids = nullptr;
  return com::S_OK;
}

HRESULT ComIdentity::GetRuntimeClassName(com::HSTRING* name) {
  if (name == nullptr) return com::E_POINTER;
  *name = nullptr;
  return com::S_OK;
}

HRESULT ComIdentity::GetTrustLevel(com::TrustLevel* level) {
  if (level == nullptr) return com::E_POINTER;
  *level = com::BaseTrust;
  return com::S_OK;
}

HRESULT ComIdentity::GetWeakReference(com::IWeakReference** reference) {
  if (reference == nullptr) return com::E_POINTER;
  *reference = nullptr;
  return com_entry([&] {
    *reference = new WeakReference(weak_);
    return com::S_OK;
  });
}

}  // namespace detail
}  // namespace vcam
