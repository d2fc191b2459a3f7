// The stand-in's events, event queues and descriptors behind `media_source.h`.
#include <chrono>
#include <deque>
#include <new>
#include <vector>

#include "base/mutex.h"
#include "platform/mf/media_source.h"
#include "platform/mf/objects.h"

namespace mf_impl {
namespace {

using mf::DWORD;
using mf::REFIID;

// A reference to each of `count` objects; E_POINTER for a null one.
template <typename Interface>
HRESULT hold_all(Interface** objects, DWORD count, std::vector<ComPtr<Interface>>* held) {
  // Stops at the first null object, leaving the earlier references in `held`; callers return at
  // once, so their vector releases them. Example: count 3 with the second null holds one reference
  // and answers E_POINTER.
  for (DWORD i = 0; i < count; ++i) {
    if (objects[i] == nullptr) return mf::E_POINTER;
    held->emplace_back(objects[i]);
  }
  return mf::S_OK;
}

// ---------------------------------------------------------------------------------------
// Events

class MediaEvent final : public AttributesOf<mf::IMFMediaEvent> {
 public:
  // Takes over `value` as it is: `make_event` passes a copy it made, and the destructor clears it.
  MediaEvent(mf::MediaEventType type, const mf::GUID& extended_type, HRESULT status, const mf::PROPVARIANT& value)
      : type_(type), extended_type_(extended_type), status_(status), value_(value) {}

  HRESULT COM_CALL GetType(mf::MediaEventType* type) override {
    return com::exception_barrier([&] {
      if (type == nullptr) return mf::E_POINTER;
      *type = type_;
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL GetExtendedType(mf::GUID* type) override {
    return com::exception_barrier([&] {
      if (type == nullptr) return mf::E_POINTER;
      *type = extended_type_;
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL GetStatus(HRESULT* status) override {
    return com::exception_barrier([&] {
      if (status == nullptr) return mf::E_POINTER;
      *status = status_;
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL GetValue(mf::PROPVARIANT* value) override {
    return com::exception_barrier([&] {
      if (value == nullptr) return mf::E_POINTER;
      // A fresh copy each time, so a caller clearing it leaves the stored value intact.
      return mf::PropVariantCopy(value, &value_);
    });
  }

 private:
  // Private: the object goes away only through its reference count.
  ~MediaEvent() override { mf::PropVariantClear(&value_); }

  const mf::MediaEventType type_;
  const mf::GUID extended_type_;
  const HRESULT status_;
  mf::PROPVARIANT value_;  // owned copy, never changed
};

HRESULT make_event(mf::MediaEventType type, const mf::GUID& extended_type, HRESULT status,
                   const mf::PROPVARIANT* value, ComPtr<mf::IMFMediaEvent>* out) {
  mf::PROPVARIANT copy;
  // A null `value` leaves the event with an empty variant; a failed copy returns before any event
  // is made.
  mf::PropVariantInit(&copy);
  if (value != nullptr) {
    HRESULT hr = mf::PropVariantCopy(&copy, value);
    if (mf::failed(hr)) return hr;
  }
  try {
    *out = adopt<mf::IMFMediaEvent>(new MediaEvent(type, extended_type, status, copy));
  } catch (const std::bad_alloc&) {
    // As the platform answers, and without the reference the copy took on an object value.
    mf::PropVariantClear(&copy);
    return mf::E_OUTOFMEMORY;
  }
  return mf::S_OK;
}

// Producers push under the mutex and signal `ready_`; `GetEvent` pops from the front, waiting on
// `ready_` unless asked not to. `shut_down_` is set once and never cleared, and from then on every
// entry point answers MF_E_SHUTDOWN.
class EventQueue final : public com::Object<mf::IMFMediaEventQueue> {
 public:
  HRESULT COM_CALL GetEvent(DWORD flags, mf::IMFMediaEvent** event) override {
    return com::exception_barrier([&] {
      if (event == nullptr) return mf::E_POINTER;
      *event = nullptr;
      base::MutexLock lock(mutex_);
      if ((flags & mf::MF_EVENT_FLAG_NO_WAIT) == 0) {
        // Without MF_EVENT_FLAG_NO_WAIT this blocks until an event arrives or the queue shuts
        // down; with it the checks below answer at once.
        ready_.wait(lock, [&]() REQUIRES(mutex_) { return shut_down_ || !events_.empty(); });
      }
      // Shutdown is checked first, so events not yet dropped by `Shutdown` are never handed out.
      if (shut_down_) return mf::MF_E_SHUTDOWN;
      if (events_.empty()) return mf::MF_E_NO_EVENTS_AVAILABLE;
      *event = events_.front().Detach();
      events_.pop_front();
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL BeginGetEvent(mf::IMFAsyncCallback*, mf::IUnknown*) override {
    return com::exception_barrier([&] { return refuse_async(); });
  }
  HRESULT COM_CALL EndGetEvent(mf::IMFAsyncResult*, mf::IMFMediaEvent** event) override {
    return com::exception_barrier([&] {
      // The out parameter is cleared before refusing, as the interface expects a null event on
      // failure.
      if (event != nullptr) *event = nullptr;
      return refuse_async();
    });
  }
  HRESULT COM_CALL QueueEvent(mf::IMFMediaEvent* event) override {
    return com::exception_barrier([&] {
      if (event == nullptr) return mf::E_POINTER;
      // The queue holds its own reference; the caller keeps theirs.
      return push(ComPtr<mf::IMFMediaEvent>(event));
    });
  }
  HRESULT COM_CALL QueueEventParamVar(mf::MediaEventType type, mf::REFGUID extended_type, HRESULT status,
                                      const mf::PROPVARIANT* value) override {
    return com::exception_barrier([&] {
      ComPtr<mf::IMFMediaEvent> event;
      HRESULT hr = make_event(type, extended_type, status, value, &event);
      if (mf::failed(hr)) return hr;
      return push(std::move(event));
    });
  }
  HRESULT COM_CALL QueueEventParamUnk(mf::MediaEventType type, mf::REFGUID extended_type, HRESULT status,
                                      mf::IUnknown* object) override {
    return com::exception_barrier([&] {
      // A null object gives an event with an empty value; otherwise `make_event` copies the
      // variant and with it takes its own reference.
      mf::PROPVARIANT value;
      mf::PropVariantInit(&value);
      if (object != nullptr) {
        value.vt = mf::VT_UNKNOWN;
        value.punkVal = object;  // borrowed: the event takes its own reference
      }
      return QueueEventParamVar(type, extended_type, status, &value);
    });
  }
  HRESULT COM_CALL Shutdown() override {
    return com::exception_barrier([&] {
      {
        base::MutexLock lock(mutex_);
        // The flag is set under the lock and waiters are woken after it, each then finding
        // `shut_down_` and returning MF_E_SHUTDOWN.
        shut_down_ = true;
      }
      ready_.notify_all();
      // Dropped outside the lock, as an event may hold the last reference to an object that
      // holds this queue; one at a time, as a list to move them into would take memory.
      while (true) {
        // Declared before the lock, so it is destroyed after the lock is released at the end of
        // each pass.
        ComPtr<mf::IMFMediaEvent> dropped;
        base::MutexLock lock(mutex_);
        if (events_.empty()) break;
        dropped.Attach(events_.front().Detach());
        events_.pop_front();
      }
      return mf::S_OK;
    });
  }

 private:
  HRESULT refuse_async() {
    base::MutexLock lock(mutex_);
    return shut_down_ ? mf::MF_E_SHUTDOWN : mf::E_NOTIMPL;
  }
  HRESULT push(ComPtr<mf::IMFMediaEvent> event) {
    {
      base::MutexLock lock(mutex_);
      if (shut_down_) return mf::MF_E_SHUTDOWN;
      events_.push_back(std::move(event));
    }
    // One event, one waiter woken, after the lock is released.
    ready_.notify_one();
    return mf::S_OK;
  }

  base::Mutex mutex_;
  base::CondVar ready_;
  std::deque<ComPtr<mf::IMFMediaEvent>> events_ GUARDED_BY(mutex_);
  bool shut_down_ GUARDED_BY(mutex_) = false;
};

// ---------------------------------------------------------------------------------------
// Descriptors

class MediaTypeHandler final : public com::Object<mf::IMFMediaTypeHandler> {
 public:
  explicit MediaTypeHandler(std::vector<ComPtr<mf::IMFMediaType>> types) : types_(std::move(types)) {}

  HRESULT COM_CALL IsMediaTypeSupported(mf::IMFMediaType* type, mf::IMFMediaType** closest) override {
    return com::exception_barrier([&] {
      if (closest != nullptr) *closest = nullptr;
      if (type == nullptr) return mf::E_POINTER;
      // S_OK at the first offered type whose every item is found in `type` with the same value, so
      // `type` may carry extra items. A failed comparison ends the search with its code.
      for (const auto& offered : types_) {
        mf::BOOL match = mf::FALSE;
        // A comparison that fails (for want of memory) is that failure, not a mismatch.
        HRESULT hr = offered->Compare(type, mf::MF_ATTRIBUTES_MATCH_OUR_ITEMS, &match);
        if (mf::failed(hr)) return hr;
        if (match) return mf::S_OK;
      }
      return mf::MF_E_INVALIDMEDIATYPE;
    });
  }
  HRESULT COM_CALL GetMediaTypeCount(DWORD* count) override {
    return com::exception_barrier([&] {
      if (count == nullptr) return mf::E_POINTER;
      *count = static_cast<DWORD>(types_.size());
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL GetMediaTypeByIndex(DWORD index, mf::IMFMediaType** type) override {
    return com::exception_barrier([&] {
      if (type == nullptr) return mf::E_POINTER;
      *type = nullptr;
      // Example: with two types, index 2 answers MF_E_NO_MORE_TYPES.
      if (index >= types_.size()) return mf::MF_E_NO_MORE_TYPES;
      *type = ComPtr<mf::IMFMediaType>(types_[index]).Detach();
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL SetCurrentMediaType(mf::IMFMediaType* type) override {
    return com::exception_barrier([&] {
      if (type == nullptr) return mf::E_POINTER;
      base::MutexLock lock(mutex_);
      // Replaces any earlier current type and holds its own reference to the new one.
      current_ = ComPtr<mf::IMFMediaType>(type);
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL GetCurrentMediaType(mf::IMFMediaType** type) override {
    return com::exception_barrier([&] {
      if (type == nullptr) return mf::E_POINTER;
      base::MutexLock lock(mutex_);
      *type = nullptr;
      if (!current_) return mf::MF_E_NOT_INITIALIZED;
      *type = ComPtr<mf::IMFMediaType>(current_).Detach();
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL GetMajorType(mf::GUID* major) override {
    return com::exception_barrier([&] {
      if (major == nullptr) return mf::E_POINTER;
      base::MutexLock lock(mutex_);
      // The current type when one is set, else the first offered type; with neither,
      // MF_E_NOT_INITIALIZED.
      mf::IMFMediaType* type = current_ ? current_.Get() : (types_.empty() ? nullptr : types_.front().Get());
      if (type == nullptr) return mf::MF_E_NOT_INITIALIZED;
      return type->GetMajorType(major);
    });
  }

 private:
  // Fixed at construction, so it is read without the mutex; only `current_` needs it.
  const std::vector<ComPtr<mf::IMFMediaType>> types_;
  base::Mutex mutex_;
  ComPtr<mf::IMFMediaType> current_ GUARDED_BY(mutex_);
};

// Every `GetMediaTypeHandler` call returns the same handler, so a current type set through one is
// seen by all holders.
class StreamDescriptor final : public AttributesOf<mf::IMFStreamDescriptor> {
 public:
  StreamDescriptor(DWORD identifier, ComPtr<mf::IMFMediaTypeHandler> handler)
      : identifier_(identifier), handler_(std::move(handler)) {}

  HRESULT COM_CALL GetStreamIdentifier(DWORD* identifier) override {
    return com::exception_barrier([&] {
      if (identifier == nullptr) return mf::E_POINTER;
      *identifier = identifier_;
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL GetMediaTypeHandler(mf::IMFMediaTypeHandler** handler) override {
    return com::exception_barrier([&] {
      if (handler == nullptr) return mf::E_POINTER;
      *handler = ComPtr<mf::IMFMediaTypeHandler>(handler_).Detach();
      return mf::S_OK;
    });
  }

 private:
  const DWORD identifier_;
  const ComPtr<mf::IMFMediaTypeHandler> handler_;
};

// `selected_` has one flag per stream, always the same length as `streams_`, which never changes;
// only the flags need the mutex.
class PresentationDescriptor final : public AttributesOf<mf::IMFPresentationDescriptor> {
 public:
  PresentationDescriptor(std::vector<ComPtr<mf::IMFStreamDescriptor>> streams, std::vector<bool> selected)
      : streams_(std::move(streams)), selected_(std::move(selected)) {}

  HRESULT COM_CALL GetStreamDescriptorCount(DWORD* count) override {
    return com::exception_barrier([&] {
      if (count == nullptr) return mf::E_POINTER;
      *count = static_cast<DWORD>(streams_.size());
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL GetStreamDescriptorByIndex(DWORD index, mf::BOOL* selected,
                                              mf::IMFStreamDescriptor** descriptor) override {
    return com::exception_barrier([&] {
      if (selected == nullptr || descriptor == nullptr) return mf::E_POINTER;
      *descriptor = nullptr;
      // The bounds check needs no lock because neither vector's length changes.
      if (index >= streams_.size()) return mf::E_INVALIDARG;
      {
        base::MutexLock lock(mutex_);
        *selected = selected_[index] ? mf::TRUE : mf::FALSE;
      }
      *descriptor = ComPtr<mf::IMFStreamDescriptor>(streams_[index]).Detach();
      return mf::S_OK;
    });
  }
  HRESULT COM_CALL SelectStream(DWORD index) override {
    return com::exception_barrier([&] { return select(index, true); });
  }
  HRESULT COM_CALL DeselectStream(DWORD index) override {
    return com::exception_barrier([&] { return select(index, false); });
  }
  HRESULT COM_CALL Clone(mf::IMFPresentationDescriptor** copy) override {
    return com::exception_barrier([&] {
      if (copy == nullptr) return mf::E_POINTER;
      *copy = nullptr;
      std::vector<bool> selected;
      {
        base::MutexLock lock(mutex_);
        selected = selected_;
      }
      // The clone shares the same stream descriptor objects and gets a snapshot of the selection;
      // the attributes are copied into it afterwards, and on failure the clone is released.
      auto clone = adopt<mf::IMFPresentationDescriptor>(new PresentationDescriptor(streams_, std::move(selected)));
      HRESULT hr = CopyAllItems(clone.Get());
      if (mf::failed(hr)) return hr;
      *copy = clone.Detach();
      return mf::S_OK;
    });
  }

 private:
  HRESULT select(DWORD index, bool on) {
    // Example: with two streams, index 2 answers E_INVALIDARG and no flag changes.
    if (index >= streams_.size()) return mf::E_INVALIDARG;
    base::MutexLock lock(mutex_);
    selected_[index] = on;
    return mf::S_OK;
  }

  const std::vector<ComPtr<mf::IMFStreamDescriptor>> streams_;
  base::Mutex mutex_;
  std::vector<bool> selected_ GUARDED_BY(mutex_);
};

}  // namespace
}  // namespace mf_impl

namespace mf {

HRESULT MFCreateEventQueue(IMFMediaEventQueue** queue) {
  return com::exception_barrier([&] {
    if (queue == nullptr) return E_POINTER;
    *queue = new mf_impl::EventQueue();
    return S_OK;
  });
}

HRESULT MFCreateMediaEvent(MediaEventType type, REFGUID extended_type, HRESULT status, const PROPVARIANT* value,
                           IMFMediaEvent** event) {
  return com::exception_barrier([&] {
    if (event == nullptr) return E_POINTER;
    *event = nullptr;
    ComPtr<IMFMediaEvent> made;
    HRESULT hr = mf_impl::make_event(type, extended_type, status, value, &made);
    if (failed(hr)) return hr;
    *event = made.Detach();
    return S_OK;
  });
}

HRESULT MFCreateStreamDescriptor(DWORD identifier, DWORD count, IMFMediaType** types,
                                 IMFStreamDescriptor** descriptor) {
  return com::exception_barrier([&] {
    // A null array is accepted only with a count of zero, giving a handler with no types.
    if (descriptor == nullptr || (types == nullptr && count > 0)) return E_POINTER;
    *descriptor = nullptr;
    std::vector<ComPtr<IMFMediaType>> offered;
    if (HRESULT hr = mf_impl::hold_all(types, count, &offered); failed(hr)) return hr;
    // The handler is owned by the new stream descriptor; the function keeps no reference to it.
    auto handler = mf_impl::adopt<IMFMediaTypeHandler>(new mf_impl::MediaTypeHandler(std::move(offered)));
    *descriptor = new mf_impl::StreamDescriptor(identifier, std::move(handler));
    return S_OK;
  });
}

HRESULT MFCreatePresentationDescriptor(DWORD count, IMFStreamDescriptor** descriptors,
                                       IMFPresentationDescriptor** descriptor) {
  return com::exception_barrier([&] {
    if (descriptor == nullptr || (descriptors == nullptr && count > 0)) return E_POINTER;
    *descriptor = nullptr;
    std::vector<ComPtr<IMFStreamDescriptor>> streams;
    if (HRESULT hr = mf_impl::hold_all(descriptors, count, &streams); failed(hr)) return hr;
    *descriptor = new mf_impl::PresentationDescriptor(std::move(streams), std::vector<bool>(count, false));
    return S_OK;
  });
}

MFTIME MFGetSystemTime() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  // Nanoseconds divided by 100 give 100-nanosecond units, truncated: 1,234,567 ns becomes 12,345.
  // The steady clock's epoch is unspecified, so only differences between readings carry meaning.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

}  // namespace mf
