/*
 * Provides the COM class factory and the Media Foundation activation object for the virtual camera
 * source. `get_class_object` hands out a `CameraClassFactory` for `kCameraSourceClsid`, and its
 * `CreateInstance` wraps a fresh attribute store in a `CameraActivate`. The activation object
 * forwards every `IMFAttributes` call to that store, creates the camera source on the first
 * `ActivateObject`, copies the store into the source's attributes and keeps the source under
 * `source_mutex_` until `ShutdownObject` or `DetachObject` drops it. `can_unload_now` reports
 * whether objects or server locks remain, after joining finished pumps.
 */
#include "vcam/src/source/activate/camera_activate.h"


#include "base/mutex.h"
#include "vcam/src/source/camera_source.h"
#include "vcam/src/source/frame_pump.h"

namespace vcam {
namespace {

using com::BOOL;
using com::GUID;
using com::IID;
using mf::IMFAttributes;
using mf::UINT32;

// ---------------------------------------------------------------------------------------
// CameraActivate

class CameraActivate final : public ComObject<mf::IMFActivate> {
 public:
  // The caller fills this store through the setters below before activating.
  explicit CameraActivate(ComPtr<IMFAttributes> attributes) : attributes_(std::move(attributes)) {}

  // IMFAttributes: every call goes to the activation object's own store.
  HRESULT COM_CALL GetItem(const GUID& key, mf::PROPVARIANT* value) override {
    return com_entry([&] { return attributes_->GetItem(key, value); });
  }
  HRESULT COM_CALL GetItemType(const GUID& key, mf::MF_ATTRIBUTE_TYPE* type) override {
    return com_entry([&] { return attributes_->GetItemType(key, type); });
  }
  HRESULT COM_CALL CompareItem(const GUID& key, mf::REFPROPVARIANT value, BOOL* result) override {
    return com_entry([&] { return attributes_->CompareItem(key, value, result); });
  }
  HRESULT COM_CALL Compare(IMFAttributes* theirs, mf::MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) override {
    return com_entry([&] { return attributes_->Compare(theirs, type, result); });
  }
  HRESULT COM_CALL GetUINT32(const GUID& key, UINT32* value) override {
    return com_entry([&] { return attributes_->GetUINT32(key, value); });
  }
  HRESULT COM_CALL GetUINT64(const GUID& key, mf::UINT64* value) override {
    return com_entry([&] { return attributes_->GetUINT64(key, value); });
  }
  HRESULT COM_CALL GetDouble(const GUID& key, double* value) override {
    return com_entry([&] { return attributes_->GetDouble(key, value); });
  }
  HRESULT COM_CALL GetGUID(const GUID& key, GUID* value) override {
    return com_entry([&] { return attributes_->GetGUID(key, value); });
  }
  HRESULT COM_CALL GetStringLength(const GUID& key, UINT32* length) override {
    return com_entry([&] { return attributes_->GetStringLength(key, length); });
  }
  HRESULT COM_CALL GetString(const GUID& key, mf::LPWSTR buffer, UINT32 size, UINT32* length) override {
    return com_entry([&] { return attributes_->GetString(key, buffer, size, length); });
  }
  HRESULT COM_CALL GetAllocatedString(const GUID& key, mf::LPWSTR* value, UINT32* length) override {
    return com_entry([&] { return attributes_->GetAllocatedString(key, value, length); });
  }
  HRESULT COM_CALL GetBlobSize(const GUID& key, UINT32* size) override {
    return com_entry([&] { return attributes_->GetBlobSize(key, size); });
  }
  HRESULT COM_CALL GetBlob(const GUID& key, mf::UINT8* buffer, UINT32 size, UINT32* blob_size) override {
    return com_entry([&] { return attributes_->GetBlob(key, buffer, size, blob_size); });
  }
  HRESULT COM_CALL GetAllocatedBlob(const GUID& key, mf::UINT8** buffer, UINT32* size) override {
    return com_entry([&] { return attributes_->GetAllocatedBlob(key, buffer, size); });
  }
  HRESULT COM_CALL GetUnknown(const GUID& key, const IID& iid, void** out) override {
    return com_entry([&] { return attributes_->GetUnknown(key, iid, out); });
  }
  // Items set after the source exists never reach it, since the copy into the source happens only
  // once, in `activate_object`.
  HRESULT COM_CALL SetItem(const GUID& key, mf::REFPROPVARIANT value) override {
    return com_entry([&] { return attributes_->SetItem(key, value); });
  }
  HRESULT COM_CALL DeleteItem(const GUID& key) override {
    return com_entry([&] { return attributes_->DeleteItem(key); });
  }
  HRESULT COM_CALL DeleteAllItems() override {
    return com_entry([&] { return attributes_->DeleteAllItems(); });
  }
  HRESULT COM_CALL SetUINT32(const GUID& key, UINT32 value) override {
    return com_entry([&] { return attributes_->SetUINT32(key, value); });
  }
  HRESULT COM_CALL SetUINT64(const GUID& key, mf::UINT64 value) override {
    return com_entry([&] { return attributes_->SetUINT64(key, value); });
  }
  HRESULT COM_CALL SetDouble(const GUID& key, double value) override {
    return com_entry([&] { return attributes_->SetDouble(key, value); });
  }
  HRESULT COM_CALL SetGUID(const GUID& key, const GUID& value) override {
    return com_entry([&] { return attributes_->SetGUID(key, value); });
  }
  HRESULT COM_CALL SetString(const GUID& key, mf::LPCWSTR value) override {
    return com_entry([&] { return attributes_->SetString(key, value); });
  }
  HRESULT COM_CALL SetBlob(const GUID& key, const mf::UINT8* buffer, UINT32 size) override {
    return com_entry([&] { return attributes_->SetBlob(key, buffer, size); });
  }
  HRESULT COM_CALL SetUnknown(const GUID& key, com::IUnknown* value) override {
    return com_entry([&] { return attributes_->SetUnknown(key, value); });
  }
  HRESULT COM_CALL LockStore() override {
    return com_entry([&] { return attributes_->LockStore(); });
  }
  HRESULT COM_CALL UnlockStore() override {
    return com_entry([&] { return attributes_->UnlockStore(); });
  }
  HRESULT COM_CALL GetCount(UINT32* count) override {
    return com_entry([&] { return attributes_->GetCount(count); });
  }
  HRESULT COM_CALL GetItemByIndex(UINT32 index, GUID* key, mf::PROPVARIANT* value) override {
    return com_entry([&] { return attributes_->GetItemByIndex(index, key, value); });
  }
  HRESULT COM_CALL CopyAllItems(IMFAttributes* destination) override {
    return com_entry([&] { return attributes_->CopyAllItems(destination); });
  }

  // IMFActivate
  HRESULT COM_CALL ActivateObject(const IID& iid, void** out) override {
    // Checked before writing through `out`, and `*out` is cleared first so any failure leaves the
    // caller with null.
    if (com::is_null_guid(&iid) || out == nullptr) return com::E_POINTER;
    *out = nullptr;
    return com_entry([&] { return activate_object(iid, out); });
  }
  HRESULT COM_CALL ShutdownObject() override {
    return com_entry([&] {
      // The same mutex as `activate_object`, so a source cannot be shut down while another thread
      // is still creating or querying it.
      base::MutexLock lock(source_mutex_);
      // Moving out empties `source_`: a second call returns S_OK, and a later `ActivateObject`
      // creates a new source.
      ComPtr<mf::IMFMediaSourceEx> source = std::move(source_);
      if (!source) return com::S_OK;
      const HRESULT hr = source->Shutdown();
      source.Reset();
      // Any success code from `Shutdown` is reported as S_OK.
      return com::failed(hr) ? hr : com::S_OK;
    });
  }
  HRESULT COM_CALL DetachObject() override {
    return com_entry([&] {
      base::MutexLock lock(source_mutex_);
      // Drops only this object's reference without shutting the source down; it lives on while
      // others hold it.
      source_.Reset();
      return com::S_OK;
    });
  }

 private:
  HRESULT activate_object(const IID& iid, void** out) {
    base::MutexLock lock(source_mutex_);
    // Only the first activation, or the first after a shutdown or detach, creates a source; later
    // calls query the same one.
    if (!source_) {
      ComPtr<mf::IMFMediaSourceEx> made;
      HRESULT hr = create_camera_source(made.GetAddressOf());
      if (com::failed(hr)) return hr;
      if (!made) return com::E_POINTER;
      // A source that is not kept is shut down: that breaks its cycle with the shared record
      // and ends its pump.
      struct ShutDownUnlessKept {
        mf::IMFMediaSourceEx* source;
        ~ShutDownUnlessKept() {
          // Runs on every early return below, e.g. when the attribute copy fails, so the discarded
          // source does not stay alive.
          if (source != nullptr) source->Shutdown();
        }
      } shut_down_unless_kept{made.Get()};
      ComPtr<mf::IMFMediaSourceEx> source;
      // Takes a second reference to the same source; `made` releases its own at the end of this
      // block.
      if (com::failed(hr = made->QueryInterface(source.GetAddressOf()))) return hr;
      if (!source) return com::E_POINTER;
      // `CopyAllItems` empties the destination first: from here the source's attributes are
      // exactly those of this object.
      ComPtr<IMFAttributes> source_attributes;
      if (com::failed(hr = source->GetSourceAttributes(source_attributes.GetAddressOf()))) return hr;
      if (!source_attributes) return com::E_POINTER;
      if (com::failed(hr = attributes_->CopyAllItems(source_attributes.Get()))) return hr;
      source_ = std::move(source);
      // Disarmed only after `source_` owns the source, so the kept source is not shut down.
      shut_down_unless_kept.source = nullptr;
    }
    // A failing query, e.g. for an interface the source lacks, returns the error but keeps the
    // source for later calls.
    return source_->QueryInterface(iid, out);
  }

  // Set once in the constructor and never reassigned, so the forwarders use it without taking the
  // mutex.
  const ComPtr<IMFAttributes> attributes_;
  base::Mutex source_mutex_;
  ComPtr<mf::IMFMediaSourceEx> source_ GUARDED_BY(source_mutex_);
};

// ---------------------------------------------------------------------------------------
// CameraClassFactory

class CameraClassFactory final : public ComObject<com::IClassFactory> {
 public:
  // IClassFactory
  HRESULT COM_CALL CreateInstance(com::IUnknown* outer, const IID& iid, void** out) override {
    if (com::is_null_guid(&iid) || out == nullptr) return com::E_POINTER;
    *out = nullptr;
    // Aggregation is refused, after `*out` has already been cleared.
    if (outer != nullptr) return com::CLASS_E_NOAGGREGATION;
    return com_entry([&] {
      ComPtr<IMFAttributes> attributes;
      // 8 is only the store's initial capacity; it grows as items are added.
      HRESULT hr = mf::MFCreateAttributes(attributes.GetAddressOf(), 8);
      if (com::failed(hr)) return hr;
      if (!attributes) return com::E_POINTER;
      // If the query below fails, the caller gets no reference and the new object is released with
      // `activate`.
      auto activate = adopt<mf::IMFActivate>(new CameraActivate(std::move(attributes)));
      return activate->QueryInterface(iid, out);
    });
  }
  HRESULT COM_CALL LockServer(BOOL lock) override {
    if (lock) {
      // Counted in the same `lock_count` that `can_unload_now` reads.
      lock_count.fetch_add(1);
      return com::S_OK;
    }
    int64_t count = lock_count.load();
    // Decrements without ever going below zero; a failed exchange reloads `count`, e.g. two
    // unlocks racing at 1 leave one winner and the other sees 0 and stops.
    while (count > 0 && !lock_count.compare_exchange_weak(count, count - 1)) {
    }
    return com::S_OK;
  }
};

}  // namespace

HRESULT create_class_factory(const IID& iid, void** out) {
  auto factory = adopt<com::IClassFactory>(new CameraClassFactory());
  return factory->QueryInterface(iid, out);
}

HRESULT get_class_object(const com::CLSID* clsid, const IID* iid, void** out) {
  if (clsid == nullptr || iid == nullptr || out == nullptr) return com::E_POINTER;
  *out = nullptr;
  // Only the camera source's class id is served.
  if (!(*clsid == kCameraSourceClsid)) return com::CLASS_E_CLASSNOTAVAILABLE;
  return com_entry([&] { return create_class_factory(*iid, out); });
}

HRESULT can_unload_now() {
  return com_entry([] {
    // A pump that has ended still runs the library's code until it is joined.
    join_finished_pumps();
    // S_FALSE while any object of this library exists or a `LockServer(TRUE)` is unmatched, e.g.
    // one live activation object keeps the library loaded.
    return object_count.load() != 0 || lock_count.load() != 0 ? com::S_FALSE : com::S_OK;
  });
}

}  // namespace vcam
