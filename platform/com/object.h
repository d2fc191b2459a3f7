// The one way to write a COM object: list the interfaces, implement their methods.
//
//   class Thing final : public com::Object<IThing, IOther> { ... };
//
// `Object` counts references (the object starts with one and deletes itself at 0) and
// answers `QueryInterface` for IUnknown, for each listed interface (`iid_of`) and for the
// interfaces it extends (`BaseOf`). IUnknown
// is always the first listed interface's pointer, so the object has one identity. A null
// `out` or a null identifier (a C host passes REFIID as a pointer) answers E_POINTER.
// Queries, AddRef and Release allocate nothing.
//
// Listing `WeakReferenceSource<Module>` gives the object weak references. `ObjectIn<Module,
// ...>` also counts the object (and its weak references) in `Module`, for a server's
// `DllCanUnloadNow`. `Implements<...>` answers queries for an object whose lifetime is
// another's (it supplies AddRef and Release itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>

#include "base/mutex.h"
#include "platform/com/com.h"
#include "platform/com/server.h"

namespace com {

// A module whose objects nobody counts. A module type has the same two static functions.
struct NoModule {
  static void object_made() {}
  static void object_gone() {}
};

namespace detail {

// A reference count that starts at 1.
class RefCount {
 public:
  uint32_t add() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The references left.
  uint32_t drop() { return refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  // A new reference unless the count has already reached 0.
  bool try_add() {
    uint32_t refs = refs_.load(std::memory_order_relaxed);
    while (refs != 0) {
      if (refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

 private:
  std::atomic<uint32_t> refs_{1};
};

// The pointer for `iid` among `Interface` and the interfaces it extends, or null.
template <typename Interface>
void* find_interface(Interface* self, REFIID iid) {
  if (iid == iid_of<Interface>()) return self;
  using Base = typename BaseOf<Interface>::type;
  if constexpr (!std::is_void_v<Base>) {
    return find_interface<Base>(self, iid);
  } else {
    return nullptr;
  }
}

// Lets weak references reach an object while it lives and find nothing once it has gone.
struct WeakLink {
  base::Mutex mutex;
  IUnknown* object GUARDED_BY(mutex) = nullptr;  // cleared before the object goes
  RefCount* refs GUARDED_BY(mutex) = nullptr;    // the object's count, set with `object`
};

// The part of `WeakReferenceSource` that does not depend on the module.
class WeakLinked {
 public:
  // Runs while the object is made, before any weak reference can share the link, so it
  // takes no lock; the analysis cannot know that.
  void link(IUnknown* object, RefCount* refs) NO_THREAD_SAFETY_ANALYSIS {
    link_->object = object;
    link_->refs = refs;
  }
  void unlink() {
    base::MutexLock lock(link_->mutex);
    link_->object = nullptr;
  }

 protected:
  const std::shared_ptr<WeakLink> link_ = std::make_shared<WeakLink>();
};

}  // namespace detail

// Answers `QueryInterface` from `Interfaces`; AddRef and Release are the deriving class's.
template <typename... Interfaces>
class Implements : public Interfaces... {
 public:
  HRESULT COM_CALL QueryInterface(REFIID iid, void** out) override {
    if (is_null_guid(&iid) || out == nullptr) return E_POINTER;
    *out = nullptr;
    return answer(iid, find(iid), out);
  }
  template <typename T>
  HRESULT QueryInterface(T** out) {
    return QueryInterface(iid_of<T>(), reinterpret_cast<void**>(out));
  }
  // Declared by every listed interface; one name for all of them.
  ULONG COM_CALL AddRef() override = 0;
  ULONG COM_CALL Release() override = 0;

  // The object's IUnknown: the same pointer whatever interface it is reached through.
  IUnknown* identity() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

 protected:
  Implements() = default;
  virtual ~Implements() = default;
  Implements(const Implements&) = delete;
  Implements& operator=(const Implements&) = delete;

  // The answer to a query: `candidate` is the pointer the listed interfaces offer for `iid`,
  // or null; `*out` is null on entry. An object that refuses an interface it lists, offers
  // one through another object, or lets a test decide, overrides this.
  virtual HRESULT answer([[maybe_unused]] REFIID iid, void* candidate, void** out) {
    if (candidate == nullptr) return E_NOINTERFACE;
    AddRef();
    *out = candidate;
    return S_OK;
  }

 private:
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

  // The pointer for `iid`: IUnknown, then the first listed interface that carries it.
  void* find(REFIID iid) {
    if (iid == IID_IUnknown) return identity();
    void* found = nullptr;
    (void)(((found = find_in<Interfaces>(iid)) != nullptr) || ...);
    return found;
  }

  template <typename Interface>
  void* find_in(REFIID iid) {
    if constexpr (std::is_base_of_v<detail::WeakLinked, Interface>) {
      // WeakReferenceSource<Module> is IWeakReferenceSource's implementation, not an interface.
      return detail::find_interface(static_cast<IWeakReferenceSource*>(static_cast<Interface*>(this)), iid);
    } else if constexpr (std::is_base_of_v<IUnknown, Interface>) {
      return detail::find_interface(static_cast<Interface*>(this), iid);
    } else {
      return nullptr;
    }
  }
};

// A counted object implementing `Interfaces`, counted in `Module` while it lives.
template <typename Module, typename... Interfaces>
class ObjectIn : public Implements<Interfaces...> {
 public:
  ULONG COM_CALL AddRef() override { return refs_.add(); }
  ULONG COM_CALL Release() override {
    const ULONG left = refs_.drop();
    if (left == 0) {
      if constexpr (kWeak) static_cast<detail::WeakLinked*>(this)->unlink();
      delete this;
    }
    return left;
  }

 protected:
  ObjectIn() {
    if constexpr (kWeak) static_cast<detail::WeakLinked*>(this)->link(this->identity(), &refs_);
    Module::object_made();
  }
  ~ObjectIn() override { Module::object_gone(); }

 private:
  static constexpr bool kWeak = (std::is_base_of_v<detail::WeakLinked, Interfaces> || ...);

  detail::RefCount refs_;
};

template <typename... Interfaces>
using Object = ObjectIn<NoModule, Interfaces...>;

// Listed among an object's interfaces: IWeakReferenceSource, whose weak references resolve to
// the object while it has references and to null after.
template <typename Module = NoModule>
class WeakReferenceSource : public IWeakReferenceSource, public detail::WeakLinked {
 public:
  HRESULT COM_CALL GetWeakReference(IWeakReference** reference) override;

 protected:
  ~WeakReferenceSource() = default;
};

namespace detail {

template <typename Module>
class WeakReference final : public ObjectIn<Module, IWeakReference, IAgileObject> {
 public:
  explicit WeakReference(std::shared_ptr<WeakLink> link) : link_(std::move(link)) {}

  HRESULT COM_CALL Resolve(REFIID iid, IInspectable** object) override {
    return exception_barrier([&] {
      if (object == nullptr) return E_POINTER;
      *object = nullptr;
      IUnknown* target = nullptr;
      {
        base::MutexLock lock(link_->mutex);
        if (link_->object != nullptr && link_->refs->try_add()) target = link_->object;
      }
      if (target == nullptr) return S_OK;
      // The query and the release of the temporary reference run without the link's lock:
      // a last release takes it to unlink the object.
      const HRESULT hr = target->QueryInterface(iid, reinterpret_cast<void**>(object));
      target->Release();
      return hr;
    });
  }

 private:
  ~WeakReference() override = default;
  const std::shared_ptr<WeakLink> link_;
};

}  // namespace detail

template <typename Module>
HRESULT WeakReferenceSource<Module>::GetWeakReference(IWeakReference** reference) {
  if (reference == nullptr) return E_POINTER;
  *reference = nullptr;
  return exception_barrier([&] {
    *reference = new detail::WeakReference<Module>(link_);
    return S_OK;
  });
}

// Takes over the creation reference of a new object.
template <typename Interface>
ComPtr<Interface> adopt(Interface* object) {
  ComPtr<Interface> owned;
  owned.Attach(object);
  return owned;
}

}  // namespace com
