/*
 * Implements task memory, the PROPVARIANT subset and the two agility helpers declared in
 * platform/com/server.h. Task memory is `malloc` and `free`, and `PropVariantClear` and
 * `PropVariantCopy` use it for the string, CLSID and byte-vector cases, so a value filled by
 * `PropVariantCopy` must later go through `PropVariantClear`. The free-threaded marshaler is one
 * heap block. Its inner IUnknown holds the only reference count and deletes the block, and its
 * IMarshal forwards identity and counting to the aggregating object. `RoGetAgileReference` takes a
 * reference through `QueryInterface` and wraps it in an `AgileReference`, whose `Resolve` simply
 * queries the held object again.
 */
#include "platform/com/server.h"

#include <cstdlib>
#include <cstring>

#include "platform/com/object.h"

namespace com {
namespace {

// ---------------------------------------------------------------------------------------
// The free-threaded marshaler: an inner object that owns itself and an IMarshal that
// answers through the object that aggregates it.

class FreeThreadedMarshaler final {
 public:
  // Both members get a back pointer to this block. `inner_` is declared first and so is built
  // first, which `Marshal::outer()` relies on when no outer object is given.
  explicit FreeThreadedMarshaler(IUnknown* outer) : inner_(this), marshal_(this, outer) {}
  // The inner IUnknown is the owning handle: releasing it to zero deletes the whole block, the
  // IMarshal included.
  IUnknown* inner() { return &inner_; }

 private:
  class Inner final : public IUnknown {
   public:
    explicit Inner(FreeThreadedMarshaler* self) : self_(self) {}
    // The inner object answers IUnknown with itself rather than the outer object, so the aggregate
    // can always reach the count that controls the marshaler's lifetime.
    HRESULT COM_CALL QueryInterface(REFIID iid, void** out) override {
      if (out == nullptr) return E_POINTER;
      if (iid == IID_IUnknown) {
        *out = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
      }
      if (iid == IID_IMarshal) {
        *out = static_cast<IMarshal*>(&self_->marshal_);
        self_->marshal_.AddRef();
        return S_OK;
      }
      *out = nullptr;
      return E_NOINTERFACE;
    }
    uint32_t COM_CALL AddRef() override { return refs_.add(); }
    uint32_t COM_CALL Release() override {
      const uint32_t left = refs_.drop();
      // Deleting `self_` destroys this Inner as well, so nothing after this line may touch a
      // member. `left` is a local, which is why returning it is still fine.
      if (left == 0) delete self_;
      return left;
    }

   private:
    FreeThreadedMarshaler* self_;
    detail::RefCount refs_;
  };

  class Marshal final : public IMarshal {
   public:
    Marshal(FreeThreadedMarshaler* self, IUnknown* outer) : self_(self), outer_(outer) {}
    // Every IUnknown call on the IMarshal face is routed through `outer()`, so the outer object's
    // own `QueryInterface` decides what IMarshal leads to.
    HRESULT COM_CALL QueryInterface(REFIID iid, void** out) override { return outer()->QueryInterface(iid, out); }
    uint32_t COM_CALL AddRef() override { return outer()->AddRef(); }
    uint32_t COM_CALL Release() override { return outer()->Release(); }

    HRESULT COM_CALL GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID* clsid) override {
      if (clsid == nullptr) return E_POINTER;
      *clsid = CLSID_InProcFreeMarshaler;
      return S_OK;
    }
    HRESULT COM_CALL GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD* size) override {
      if (size == nullptr) return E_POINTER;
      // A flag word and the interface pointer, as the in-process form carries.
      *size = static_cast<DWORD>(sizeof(DWORD) + sizeof(void*));
      return S_OK;
    }
    HRESULT COM_CALL MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) override { return E_NOTIMPL; }
    HRESULT COM_CALL UnmarshalInterface(IStream*, REFIID, void** out) override {
      // The output is nulled even though the call fails, so a caller never reads a stale pointer.
      if (out != nullptr) *out = nullptr;
      return E_NOTIMPL;
    }
    HRESULT COM_CALL ReleaseMarshalData(IStream*) override { return E_NOTIMPL; }
    // There is no connection to break, so this succeeds without doing anything.
    HRESULT COM_CALL DisconnectObject(DWORD) override { return S_OK; }

   private:
    // When no outer object was given, the marshaler is not aggregated, and its IMarshal counts
    // against its own inner object.
    IUnknown* outer() { return outer_ != nullptr ? outer_ : &self_->inner_; }
    FreeThreadedMarshaler* self_;
    IUnknown* outer_;  // not owned: the aggregating object owns the marshaler
  };

  Inner inner_;
  Marshal marshal_;
};

// ---------------------------------------------------------------------------------------
// Agile reference: without apartments, holding the object is all it takes.

class AgileReference final : public Object<IAgileReference, IAgileObject> {
 public:
  // Takes over the caller's reference rather than adding one.
  explicit AgileReference(ComPtr<IUnknown> object) : object_(std::move(object)) {}
  HRESULT COM_CALL Resolve(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return object_->QueryInterface(iid, out);
  }

 private:
  // A private destructor keeps code outside the class from deleting an instance or creating one on
  // the stack.
  ~AgileReference() override = default;
  const ComPtr<IUnknown> object_;
};

// Copies `count` elements into fresh task memory. `*destination` is null when `count` is zero
// (with S_OK) and when allocation fails (with E_OUTOFMEMORY).
template <typename T>
HRESULT copy_to_task_memory(const T* source, size_t count, T** destination) {
  *destination = nullptr;
  if (count == 0) return S_OK;
  void* memory = CoTaskMemAlloc(sizeof(T) * count);
  if (memory == nullptr) return E_OUTOFMEMORY;
  std::memcpy(memory, source, sizeof(T) * count);
  *destination = static_cast<T*>(memory);
  return S_OK;
}

}  // namespace

// A request for zero bytes is turned into one, so a successful call always returns a non-null
// block even where `malloc(0)` may return null.
void* CoTaskMemAlloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void CoTaskMemFree(void* memory) { std::free(memory); }

// Zeroing sets `vt` to VT_EMPTY, the value `PropVariantClear` treats as owning nothing.
void PropVariantInit(PROPVARIANT* value) { std::memset(value, 0, sizeof *value); }

HRESULT PropVariantClear(PROPVARIANT* value) {
  // A null value is accepted and treated as already empty.
  if (value == nullptr) return S_OK;
  switch (value->vt) {
    // The scalar types own nothing, so only the reset below applies to them.
    case VT_EMPTY:
    case VT_R8:
    case VT_BOOL:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
      break;
    case VT_UNKNOWN:
      // Drops the reference the value held; a null pointer is allowed.
      if (value->punkVal != nullptr) value->punkVal->Release();
      break;
    case VT_LPWSTR:
      CoTaskMemFree(value->pwszVal);
      break;
    case VT_CLSID:
      CoTaskMemFree(value->puuid);
      break;
    case VT_VECTOR | VT_UI1:
      CoTaskMemFree(value->caub.pElems);
      break;
    default:
      // A type outside the subset is left exactly as it was, contents included.
      return E_INVALIDARG;
  }
  // Resetting to VT_EMPTY makes a second clear harmless.
  PropVariantInit(value);
  return S_OK;
}

HRESULT PropVariantCopy(PROPVARIANT* destination, const PROPVARIANT* source) {
  if (destination == nullptr || source == nullptr) return E_POINTER;
  // A shallow copy comes first. The owned cases then replace its pointer with a fresh allocation,
  // so the result shares nothing with `source` except an AddRef'd object.
  PROPVARIANT copy = *source;
  HRESULT hr = S_OK;
  switch (source->vt) {
    case VT_EMPTY:
    case VT_R8:
    case VT_BOOL:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
      break;
    case VT_UNKNOWN:
      if (copy.punkVal != nullptr) copy.punkVal->AddRef();
      break;
    case VT_LPWSTR: {
      size_t length = 0;
      while (source->pwszVal != nullptr && source->pwszVal[length] != 0) ++length;
      // `length` excludes the terminator, so `length + 1` copies it too. For example, "ab" gives
      // length 2 and 3 WCHARs copied. A null string stays null.
      hr = source->pwszVal == nullptr ? S_OK : copy_to_task_memory(source->pwszVal, length + 1, &copy.pwszVal);
      break;
    }
    case VT_CLSID:
      hr = source->puuid == nullptr ? S_OK : copy_to_task_memory(source->puuid, 1, &copy.puuid);
      break;
    case VT_VECTOR | VT_UI1:
      // A vector with zero elements gets a null `pElems` through `copy_to_task_memory`.
      hr = copy_to_task_memory(source->caub.pElems, source->caub.cElems, &copy.caub.pElems);
      break;
    default:
      // `destination` is untouched for an unsupported type.
      return E_INVALIDARG;
  }
  // Each case makes at most one allocation, and only a failed one reaches here, so returning
  // leaves nothing to free and `destination` unchanged.
  if (failed(hr)) return hr;
  *destination = copy;
  return S_OK;
}

HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshal) {
  if (marshal == nullptr) return E_POINTER;
  *marshal = (new FreeThreadedMarshaler(outer))->inner();
  return S_OK;
}

HRESULT RoGetAgileReference(AgileReferenceOptions options, REFIID iid, IUnknown* object,
                            IAgileReference** reference) {
  // Both pointers are checked before `*reference` is written. The options are checked only after
  // it has been nulled, so E_INVALIDARG leaves it null.
  if (reference == nullptr || object == nullptr) return E_POINTER;
  *reference = nullptr;
  if (options != AGILEREFERENCE_DEFAULT && options != AGILEREFERENCE_DELAYEDMARSHAL) return E_INVALIDARG;
  ComPtr<IUnknown> held;
  // The new reference written into `held` is the one the AgileReference keeps.
  HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void**>(held.GetAddressOf()));
  if (failed(hr)) return hr;
  // Guards against an object that reports success but returns null.
  if (!held) return E_POINTER;
  *reference = new AgileReference(std::move(held));
  return S_OK;
}

}  // namespace com
