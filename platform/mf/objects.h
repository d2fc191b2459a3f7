// The stand-in's own objects behind the Media Foundation interfaces: the attribute store
// every attribute-bearing object shares, and factories the decoder transform uses directly.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "platform/com/object.h"
#include "platform/d3d11/d3d11.h"
#include "platform/mf/mf.h"

namespace mf_impl {

using mf::ComPtr;
using mf::HRESULT;
using com::adopt;

// The value store of IMFAttributes, safe to use from several threads.
class AttributeStore {
 public:
  using Value = std::variant<mf::UINT32, mf::UINT64, double, mf::GUID, std::u16string, std::vector<uint8_t>,
                             ComPtr<mf::IUnknown>>;

  HRESULT type_of(const mf::GUID& key, mf::MF_ATTRIBUTE_TYPE* type) const;
  HRESULT value_of(const mf::GUID& key, Value* value) const;
  // T must be exactly the alternative held under the key, with no widening: a UINT32 read as
  // UINT64 answers MF_E_INVALIDTYPE. A null out-pointer is refused first, then a missing key, then
  // a wrong type. On success the value is assigned while the lock is held.
  template <typename T>
  HRESULT get(const mf::GUID& key, T* value) const {
    if (value == nullptr) return mf::E_POINTER;
    // The mutex is recursive, so a thread that holds the store through LockStore can still call
    // these getters without deadlocking on itself.
    base::RecursiveMutexLock lock(mutex_);
    auto it = items_.find(key);
    if (it == items_.end()) return mf::MF_E_ATTRIBUTENOTFOUND;
    const T* stored = std::get_if<T>(&it->second);
    if (stored == nullptr) return mf::MF_E_INVALIDTYPE;
    *value = *stored;
    return mf::S_OK;
  }
  // Setting an existing key replaces both its value and its type, so the store never holds two
  // entries for one key.
  void set(const mf::GUID& key, Value value);
  HRESULT erase(const mf::GUID& key);
  void clear();
  size_t size() const;
  HRESULT key_at(size_t index, mf::GUID* key, mf::MF_ATTRIBUTE_TYPE* type) const;
  // Returned by value, so a caller can walk the items after this call's lock is released.
  // copy_all_items relies on this to call the destination without holding this store's mutex.
  std::map<mf::GUID, Value> snapshot() const;
  // Holds the store across calls of the calling thread (`LockStore`, `UnlockStore`); the
  // analysis cannot follow a lock held from one COM call to another.
  void lock() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  // Each UnlockStore must come from the thread that called LockStore; the recursive mutex counts
  // nested locks, so two LockStore calls need two UnlockStore calls.
  void unlock() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }

 private:
  // Mutable so that const readers such as get, size and snapshot can lock it.
  mutable base::RecursiveMutex mutex_;
  // One entry per key; the variant's active alternative is the attribute's type.
  std::map<mf::GUID, Value> items_ GUARDED_BY(mutex_);
};

// A stored value as a PROPVARIANT (owned parts in task memory), and back; a PROPVARIANT
// of a type outside the attribute types answers MF_E_INVALIDTYPE.
HRESULT to_propvariant(const AttributeStore::Value& value, mf::PROPVARIANT* out);
// SetItem and compare_item convert with this before touching the store, so a PROPVARIANT of an
// unsupported type fails without changing anything.
HRESULT from_propvariant(const mf::PROPVARIANT& value, AttributeStore::Value* out);
bool same_value(const AttributeStore::Value& a, const AttributeStore::Value& b);
// `IMFAttributes::Compare` through the interfaces of both stores.
HRESULT compare_attributes(mf::IMFAttributes* ours, mf::IMFAttributes* theirs, mf::MF_ATTRIBUTES_MATCH_TYPE type,
                           mf::BOOL* result);

// IMFAttributes over an AttributeStore, for any interface that extends IMFAttributes. Every
// method runs behind the exception barrier, as every method of the stand-in's objects does.
template <typename Base>
class AttributesOf : public com::Object<Base> {
 public:
  HRESULT COM_CALL GetItem(mf::REFGUID key, mf::PROPVARIANT* value) override {
    return com::exception_barrier([&] { return get_item(key, value); });
  }
  HRESULT COM_CALL CompareItem(mf::REFGUID key, mf::REFPROPVARIANT value, mf::BOOL* result) override {
    return com::exception_barrier([&] { return compare_item(key, value, result); });
  }
  HRESULT COM_CALL Compare(mf::IMFAttributes* theirs, mf::MF_ATTRIBUTES_MATCH_TYPE type, mf::BOOL* result) override {
    // Passes this object as its own IMFAttributes, so both sides are read through the same
    // interface methods.
    return com::exception_barrier([&] { return compare_attributes(this, theirs, type, result); });
  }
  HRESULT COM_CALL GetAllocatedString(mf::REFGUID key, mf::LPWSTR* value, mf::UINT32* length) override {
    return com::exception_barrier([&] { return get_allocated_string(key, value, length); });
  }
  HRESULT COM_CALL GetAllocatedBlob(mf::REFGUID key, mf::UINT8** buffer, mf::UINT32* size) override {
    return com::exception_barrier([&] { return get_allocated_blob(key, buffer, size); });
  }
  // The conversion runs first, so a failed conversion leaves any existing value under the key in
  // place.
  HRESULT COM_CALL SetItem(mf::REFGUID key, mf::REFPROPVARIANT value) override {
    return com::exception_barrier([&] {
      AttributeStore::Value stored;
      HRESULT hr = from_propvariant(value, &stored);
      if (mf::failed(hr)) return hr;
      return set(key, std::move(stored));
    });
  }
  // The lock outlives this call; calls from other threads that reach the store block until the
  // same thread calls UnlockStore.
  HRESULT COM_CALL LockStore() override {
    return com::exception_barrier([&] {
      store_.lock();
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL UnlockStore() override {
    return com::exception_barrier([&] {
      store_.unlock();
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL GetItemType(mf::REFGUID key, mf::MF_ATTRIBUTE_TYPE* type) override {
    return com::exception_barrier([&] { return store_.type_of(key, type); });
  }
  // These typed getters go through get<T>, so each one succeeds only when the stored alternative
  // is exactly that type.
  HRESULT COM_CALL GetUINT32(mf::REFGUID key, mf::UINT32* value) override { return get(key, value); }
  HRESULT COM_CALL GetUINT64(mf::REFGUID key, mf::UINT64* value) override { return get(key, value); }
  HRESULT COM_CALL GetDouble(mf::REFGUID key, double* value) override { return get(key, value); }
  HRESULT COM_CALL GetGUID(mf::REFGUID key, mf::GUID* value) override { return get(key, value); }
  HRESULT COM_CALL GetStringLength(mf::REFGUID key, mf::UINT32* length) override {
    return com::exception_barrier([&] { return get_string_length(key, length); });
  }
  HRESULT COM_CALL GetString(mf::REFGUID key, mf::LPWSTR buffer, mf::UINT32 size, mf::UINT32* length) override {
    return com::exception_barrier([&] { return get_string(key, buffer, size, length); });
  }
  HRESULT COM_CALL GetBlobSize(mf::REFGUID key, mf::UINT32* size) override {
    return com::exception_barrier([&] { return get_blob_size(key, size); });
  }
  HRESULT COM_CALL GetBlob(mf::REFGUID key, mf::BYTE* buffer, mf::UINT32 size, mf::UINT32* blob_size) override {
    return com::exception_barrier([&] { return get_blob(key, buffer, size, blob_size); });
  }
  HRESULT COM_CALL GetUnknown(mf::REFGUID key, mf::REFIID iid, void** out) override {
    return com::exception_barrier([&] { return get_unknown(key, iid, out); });
  }
  HRESULT COM_CALL SetUINT32(mf::REFGUID key, mf::UINT32 value) override { return set(key, value); }
  HRESULT COM_CALL SetUINT64(mf::REFGUID key, mf::UINT64 value) override { return set(key, value); }
  HRESULT COM_CALL SetDouble(mf::REFGUID key, double value) override { return set(key, value); }
  // Copies the referenced GUID, so the variant holds the GUID alternative rather than a reference
  // to the caller's value.
  HRESULT COM_CALL SetGUID(mf::REFGUID key, mf::REFGUID value) override { return set(key, mf::GUID(value)); }
  HRESULT COM_CALL SetString(mf::REFGUID key, mf::LPCWSTR value) override {
    return com::exception_barrier([&] {
      if (value == nullptr) return mf::E_POINTER;
      return set(key, std::u16string(value));
    });
  }
  // A null buffer is accepted only with size 0, which stores an empty blob, because the range from
  // null to null is empty.
  HRESULT COM_CALL SetBlob(mf::REFGUID key, const mf::BYTE* buffer, mf::UINT32 size) override {
    return com::exception_barrier([&] {
      if (buffer == nullptr && size > 0) return mf::E_POINTER;
      return set(key, std::vector<uint8_t>(buffer, buffer + size));
    });
  }
  // The null check runs outside the barrier because it cannot throw; set still runs behind its own
  // barrier.
  HRESULT COM_CALL SetUnknown(mf::REFGUID key, mf::IUnknown* value) override {
    if (value == nullptr) return mf::E_POINTER;
    return set(key, ComPtr<mf::IUnknown>(value));
  }
  HRESULT COM_CALL DeleteItem(mf::REFGUID key) override {
    return com::exception_barrier([&] { return store_.erase(key); });
  }
  HRESULT COM_CALL DeleteAllItems() override {
    return com::exception_barrier([&] {
      store_.clear();
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL GetCount(mf::UINT32* count) override {
    return com::exception_barrier([&] {
      if (count == nullptr) return mf::E_POINTER;
      *count = static_cast<mf::UINT32>(store_.size());
      return mf::S_OK;
    });
  }
  // key_at fills the key first, and a null value asks for the key alone. The value is then looked
  // up again by key in a second call, so a caller that needs the key and value to match while
  // other threads write should hold LockStore around the call.
  HRESULT COM_CALL GetItemByIndex(mf::UINT32 index, mf::GUID* key, mf::PROPVARIANT* value) override {
    return com::exception_barrier([&] {
      HRESULT hr = store_.key_at(index, key, nullptr);
      if (mf::failed(hr) || value == nullptr) return hr;
      return get_item(*key, value);
    });
  }
  // The destination is cleared before copying; see copy_all_items.
  HRESULT COM_CALL CopyAllItems(mf::IMFAttributes* destination) override {
    return com::exception_barrier([&] { return copy_all_items(destination); });
  }

 protected:
  // Stores `value` under `key`, behind the barrier.
  HRESULT set(const mf::GUID& key, AttributeStore::Value value) {
    return com::exception_barrier([&] {
      store_.set(key, std::move(value));
      return mf::S_OK;
    });
  }
  template <typename T>
  HRESULT get(const mf::GUID& key, T* value) {
    return com::exception_barrier([&] { return store_.get(key, value); });
  }

  // Protected so that classes built on AttributesOf can read and write their attributes directly,
  // behind the same mutex.
  AttributeStore store_;

 private:
  HRESULT get_item(const mf::GUID& key, mf::PROPVARIANT* value);
  HRESULT compare_item(const mf::GUID& key, const mf::PROPVARIANT& value, mf::BOOL* result);
  HRESULT get_allocated_string(const mf::GUID& key, mf::LPWSTR* value, mf::UINT32* length);
  HRESULT get_allocated_blob(const mf::GUID& key, mf::UINT8** buffer, mf::UINT32* size);
  HRESULT get_string_length(const mf::GUID& key, mf::UINT32* length);
  HRESULT get_string(const mf::GUID& key, mf::LPWSTR buffer, mf::UINT32 size, mf::UINT32* length);
  HRESULT get_blob_size(const mf::GUID& key, mf::UINT32* size);
  HRESULT get_blob(const mf::GUID& key, mf::BYTE* buffer, mf::UINT32 size, mf::UINT32* blob_size);
  HRESULT get_unknown(const mf::GUID& key, const mf::IID& iid, void** out);
  HRESULT copy_all_items(mf::IMFAttributes* destination);
};

// With a null value this only checks that the key exists, answering S_OK or the store's not-found
// error without converting anything.
template <typename Base>
HRESULT AttributesOf<Base>::get_item(const mf::GUID& key, mf::PROPVARIANT* value) {
  AttributeStore::Value stored;
  HRESULT hr = store_.value_of(key, &stored);
  if (mf::failed(hr) || value == nullptr) return hr;
  return to_propvariant(stored, value);
}

// result is set to FALSE before anything else, so every return after the null check leaves it
// defined. A missing key or a different value answers FALSE with S_OK; only a PROPVARIANT that
// cannot be converted answers an error.
template <typename Base>
HRESULT AttributesOf<Base>::compare_item(const mf::GUID& key, const mf::PROPVARIANT& value, mf::BOOL* result) {
  if (result == nullptr) return mf::E_POINTER;
  *result = mf::FALSE;
  AttributeStore::Value theirs;
  HRESULT hr = from_propvariant(value, &theirs);
  if (mf::failed(hr)) return hr;
  AttributeStore::Value ours;
  if (mf::succeeded(store_.value_of(key, &ours)) && same_value(ours, theirs)) *result = mf::TRUE;
  return mf::S_OK;
}

// The length is in char16_t units without the terminating zero: "Tovra" gives 5.
template <typename Base>
HRESULT AttributesOf<Base>::get_string_length(const mf::GUID& key, mf::UINT32* length) {
  std::u16string value;
  HRESULT hr = store_.get(key, &value);
  if (mf::succeeded(hr)) *length = static_cast<mf::UINT32>(value.size());
  return hr;
}

// size must include room for the terminating zero. "Tovra" needs 6, so a size of 5 answers
// MF_E_BUFFERTOOSMALL, while the reported length stays 5.
template <typename Base>
HRESULT AttributesOf<Base>::get_string(const mf::GUID& key, mf::LPWSTR buffer, mf::UINT32 size, mf::UINT32* length) {
  if (buffer == nullptr) return mf::E_POINTER;
  std::u16string value;
  HRESULT hr = store_.get(key, &value);
  if (mf::failed(hr)) return hr;
  if (value.size() + 1 > size) return mf::MF_E_BUFFERTOOSMALL;
  value.copy(buffer, value.size());
  buffer[value.size()] = u'\0';
  if (length != nullptr) *length = static_cast<mf::UINT32>(value.size());
  return mf::S_OK;
}

template <typename Base>
HRESULT AttributesOf<Base>::get_blob_size(const mf::GUID& key, mf::UINT32* size) {
  std::vector<uint8_t> value;
  HRESULT hr = store_.get(key, &value);
  if (mf::succeeded(hr)) *size = static_cast<mf::UINT32>(value.size());
  return hr;
}

// Blobs carry no terminator, so a size equal to the blob's length is enough: a 3-byte blob fits a
// 3-byte buffer.
template <typename Base>
HRESULT AttributesOf<Base>::get_blob(const mf::GUID& key, mf::BYTE* buffer, mf::UINT32 size, mf::UINT32* blob_size) {
  if (buffer == nullptr && size > 0) return mf::E_POINTER;
  std::vector<uint8_t> value;
  HRESULT hr = store_.get(key, &value);
  if (mf::failed(hr)) return hr;
  if (value.size() > size) return mf::MF_E_BUFFERTOOSMALL;
  std::copy(value.begin(), value.end(), buffer);
  if (blob_size != nullptr) *blob_size = static_cast<mf::UINT32>(value.size());
  return mf::S_OK;
}

// *out is cleared before the lookup, so it is null on every failure. The type check belongs to the
// stored object's QueryInterface, and the local ComPtr holds the object for the length of that
// call.
template <typename Base>
HRESULT AttributesOf<Base>::get_unknown(const mf::GUID& key, const mf::IID& iid, void** out) {
  if (out == nullptr) return mf::E_POINTER;
  *out = nullptr;
  ComPtr<mf::IUnknown> value;
  HRESULT hr = store_.get(key, &value);
  if (mf::failed(hr)) return hr;
  return value->QueryInterface(iid, out);
}

// Both outputs are reset before the lookup, so a failure leaves null and 0. The copy is task
// memory that the caller frees, with one extra char16_t for the zero: "Tovra" allocates 12 bytes.
template <typename Base>
HRESULT AttributesOf<Base>::get_allocated_string(const mf::GUID& key, mf::LPWSTR* value, mf::UINT32* length) {
  if (value == nullptr || length == nullptr) return mf::E_POINTER;
  *value = nullptr;
  *length = 0;
  std::u16string stored;
  HRESULT hr = store_.get(key, &stored);
  if (mf::failed(hr)) return hr;
  auto* copy = static_cast<mf::LPWSTR>(com::CoTaskMemAlloc((stored.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return mf::E_OUTOFMEMORY;
  std::copy(stored.begin(), stored.end(), copy);
  copy[stored.size()] = u'\0';
  *value = copy;
  *length = static_cast<mf::UINT32>(stored.size());
  return mf::S_OK;
}

// No extra byte is allocated: a 3-byte blob allocates exactly 3 bytes.
template <typename Base>
HRESULT AttributesOf<Base>::get_allocated_blob(const mf::GUID& key, mf::UINT8** buffer, mf::UINT32* size) {
  if (buffer == nullptr || size == nullptr) return mf::E_POINTER;
  *buffer = nullptr;
  *size = 0;
  std::vector<uint8_t> stored;
  HRESULT hr = store_.get(key, &stored);
  if (mf::failed(hr)) return hr;
  auto* copy = static_cast<mf::UINT8*>(com::CoTaskMemAlloc(stored.size()));
  if (copy == nullptr) return mf::E_OUTOFMEMORY;
  std::copy(stored.begin(), stored.end(), copy);
  *buffer = copy;
  *size = static_cast<mf::UINT32>(stored.size());
  return mf::S_OK;
}

// The snapshot is taken before the destination is cleared, so copying into this same object
// restores every item. Clearing first drops keys found only in the destination, and a key in both
// takes the source's type, as when a UINT32 is replaced by a double. Items go through the
// destination's public setters, and the first failure stops the loop, leaving only the items
// copied so far.
template <typename Base>
HRESULT AttributesOf<Base>::copy_all_items(mf::IMFAttributes* destination) {
  if (destination == nullptr) return mf::E_POINTER;
  const std::map<mf::GUID, AttributeStore::Value> items = store_.snapshot();
  HRESULT cleared = destination->DeleteAllItems();
  if (mf::failed(cleared)) return cleared;
  for (const auto& [key, value] : items) {
    // Each variant alternative matches exactly one if-constexpr branch, so every instantiation of
    // the lambda returns a value.
    HRESULT hr = std::visit(
        [&, &key = key](const auto& item) -> HRESULT {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, mf::UINT32>) return destination->SetUINT32(key, item);
          if constexpr (std::is_same_v<T, mf::UINT64>) return destination->SetUINT64(key, item);
          if constexpr (std::is_same_v<T, double>) return destination->SetDouble(key, item);
          if constexpr (std::is_same_v<T, mf::GUID>) return destination->SetGUID(key, item);
          if constexpr (std::is_same_v<T, std::u16string>) return destination->SetString(key, item.c_str());
          if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            return destination->SetBlob(key, item.data(), static_cast<mf::UINT32>(item.size()));
          }
          if constexpr (std::is_same_v<T, ComPtr<mf::IUnknown>>) return destination->SetUnknown(key, item.Get());
        },
        value);
    if (mf::failed(hr)) return hr;
  }
  return mf::S_OK;
}

// Factories with the objects' concrete features.
ComPtr<mf::IMFAttributes> make_attributes();
ComPtr<mf::IMFMediaType> make_media_type();
ComPtr<mf::IMFSample> make_sample();
// Null when the memory cannot be had.
ComPtr<mf::IMFMediaBuffer> make_memory_buffer(size_t max_length);
// A buffer over one texture subresource; `on_release` runs when the buffer goes (the
// decoder returns the surface to its pool then). Its current length starts at
// `current_length`.
ComPtr<mf::IMFMediaBuffer> make_surface_buffer(ComPtr<d3d11::ID3D11Texture2D> texture, uint32_t subresource,
                                               uint32_t current_length, std::function<void()> on_release);

// Bytes of one subresource with rows packed (NV12: chroma rows after luma rows); 0 for a
// format the stand-in does not know.
size_t packed_size(d3d11::DXGI_FORMAT format, uint32_t width, uint32_t height);

}  // namespace mf_impl
