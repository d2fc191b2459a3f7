// No C++ exception leaves the library: each entry point is called with one of its
// allocations failing, the first, then the second, and so on until it runs through, and
// answers S_OK or E_OUTOFMEMORY each time without losing count of what it built; so is every
// method of every object the library hands out (attribute stores, descriptors, media types,
// events, samples, buffers); the frame pump answers a failed allocation with MEError and
// serves the next request.
//
// The allocation functions of this test program are replaced to fail on demand.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/d3d11/test_support.h"
#include "vcam/src/source/camera_source.h"
#include "vcam/src/source/test_support.h"

namespace {

// Allocations left on this thread before one fails; negative: none fails.
thread_local long t_allocations_before_failure = -1;
// Fails the next allocation of a frame pump thread.
std::atomic<bool> g_fail_in_pump{false};

// Compares the calling thread's name with the frame pump's. A failed name lookup counts as not the
// pump, so that thread's allocations never fail through g_fail_in_pump.
bool on_pump_thread() {
  char name[16] = {};
  // The pump's name as Linux keeps it (15 characters).
  return pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "tovra-camera-st") == 0;
}

// Decides whether each allocation fails. The countdown fails exactly one allocation when it
// reaches zero and then sets itself to -1, so everything after the failure allocates normally,
// including the error path. A negative countdown never changes. Separately, a single allocation on
// the pump thread fails while g_fail_in_pump is set.
bool fails_now() {
  if (t_allocations_before_failure == 0) {
    t_allocations_before_failure = -1;
    return true;
  }
  // Counts down only while positive. With 3 left, the next three allocations succeed and bring it
  // to 0, and the fourth fails.
  if (t_allocations_before_failure > 0) --t_allocations_before_failure;
  // The relaxed load keeps the thread-name lookup off every ordinary allocation. The exchange to
  // false lets only one pump allocation fail, even if several pass the first two checks at once,
  // and the cleared flag tells the test that the failure happened.
  return g_fail_in_pump.load(std::memory_order_relaxed) && on_pump_thread() && g_fail_in_pump.exchange(false);
}

// Allocations within its scope never fail: for the test's own preparations.
class Unarmed {
 public:
  // Saves the countdown and sets it to -1. The destructor puts the saved value back, so
  // allocations inside the scope neither fail nor use up the count. An armed call's result
  // therefore does not depend on the test's own work. g_fail_in_pump is left as it is.
  Unarmed() : saved_(t_allocations_before_failure) { t_allocations_before_failure = -1; }
  ~Unarmed() { t_allocations_before_failure = saved_; }
  Unarmed(const Unarmed&) = delete;
  Unarmed& operator=(const Unarmed&) = delete;

 private:
  const long saved_;
};

}  // namespace

// g++ sees `free` on memory from `operator new` and cannot tell that this is that operator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Every single-object global new in this program goes through fails_now first. A chosen failure
// throws std::bad_alloc, the same exception that real exhaustion gives.
void* operator new(std::size_t size) {
  if (fails_now()) throw std::bad_alloc();
  // A zero-byte request still gets a distinct non-null block, as operator new must return one,
  // while malloc(0) may return null.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Blocks come from malloc, so both deletes give them back with free; the sized form ignores its
// size.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace vcam {
namespace {

using com::ComPtr;
using testing::event_type;
using testing::next_event;

// What an entry point is called on: a class factory, an activation object, and a source
// started at 1280 x 720 at 30 with its stream.
struct Objects {
  ComPtr<com::IClassFactory> factory;
  ComPtr<mf::IMFActivate> activate;
  ComPtr<mf::IMFMediaSourceEx> source;
  ComPtr<mf::IMFMediaStream> stream;
  // An attribute store that starts empty. It is passed to RequestSample as the token and stored by
  // the SetUnknown tests as the object item.
  ComPtr<mf::IMFAttributes> token;
};

class ExceptionBarrierTest : public ::testing::Test {
 protected:
  // Builds factory, activation object and source while the countdown still holds its default of
  // -1, so none of these allocations fail.
  ExceptionBarrierTest() {
    EXPECT_EQ(get_class_object(&kCameraSourceClsid, &com::IID_IClassFactory,
                               reinterpret_cast<void**>(objects_.factory.GetAddressOf())),
              com::S_OK);
    EXPECT_EQ(objects_.factory->CreateInstance(nullptr, mf::IID_IMFActivate,
                                               reinterpret_cast<void**>(objects_.activate.GetAddressOf())),
              com::S_OK);
    EXPECT_EQ(objects_.activate->ActivateObject(mf::IID_IMFMediaSourceEx,
                                                reinterpret_cast<void**>(objects_.source.GetAddressOf())),
              com::S_OK);
    // Capacity hint 1; the store holds no items.
    EXPECT_EQ(mf::MFCreateAttributes(objects_.token.GetAddressOf(), 1), com::S_OK);
    EXPECT_EQ(start(objects_), com::S_OK);
    // The first event after Start is read from the source. Its value carries the started stream as
    // an IUnknown, which is queried for IMFMediaStream. Any other value type leaves stream null.
    auto event = next_event(objects_.source.Get());
    EXPECT_TRUE(event);
    mf::PROPVARIANT value;
    mf::PropVariantInit(&value);
    EXPECT_EQ(event->GetValue(&value), com::S_OK);
    EXPECT_EQ(value.vt, mf::VT_UNKNOWN);
    if (value.vt == mf::VT_UNKNOWN) value.punkVal->QueryInterface(objects_.stream.GetAddressOf());
    mf::PropVariantClear(&value);
  }
  // Shuts down first, then drops every reference by resetting all pointers. becomes_unloadable is
  // therefore checked only once the test holds nothing from the library.
  ~ExceptionBarrierTest() override {
    if (objects_.activate) objects_.activate->ShutdownObject();
    objects_ = {};
    EXPECT_TRUE(testing::becomes_unloadable());
  }

  // Only the Start itself may meet a failing allocation.
  static com::HRESULT start(Objects& objects) {
    ComPtr<mf::IMFPresentationDescriptor> pd;
    {
      // The descriptor and the format choice are made unarmed, so in the Start entry every fail
      // point lands inside Start itself.
      Unarmed unarmed;
      com::HRESULT hr = objects.source->CreatePresentationDescriptor(pd.GetAddressOf());
      if (com::failed(hr)) return hr;
      if (com::failed(hr = testing::choose_format(pd.Get(), 1280, 720, 30))) return hr;
    }
    mf::PROPVARIANT position;
    mf::PropVariantInit(&position);
    // An empty PROPVARIANT as start position and a null time format; the descriptor configured
    // above picks 1280 x 720 at 30.
    return objects.source->Start(pd.Get(), nullptr, &position);
  }

  // Declared before objects_, so it exists before the constructor body makes the objects and is
  // destroyed after them.
  d3d11::testing::ScopedSharedNamespace namespace_;
  Objects objects_;
};

struct Entry {
  const char* name;
  // Calls the entry point and releases what it built.
  std::function<com::HRESULT(Objects&)> call;
};

TEST_F(ExceptionBarrierTest, EveryEntryPointAnswersAFailedAllocationWithAnHresult) {
  // Each call releases what it built through its ComPtr before returning. A failure at any point
  // must leave no reference behind, which the fixture destructor checks.
  const Entry entries[] = {
      {"DllGetClassObject",
       [](Objects&) {
         ComPtr<com::IClassFactory> made;
         return get_class_object(&kCameraSourceClsid, &com::IID_IClassFactory,
                                 reinterpret_cast<void**>(made.GetAddressOf()));
       }},
      {"CreateInstance",
       [](Objects& o) {
         ComPtr<mf::IMFActivate> made;
         return o.factory->CreateInstance(nullptr, mf::IID_IMFActivate, reinterpret_cast<void**>(made.GetAddressOf()));
       }},
      {"ActivateObject",
       [](Objects& o) {
         // A new activation object each time, so that each call builds a source.
         ComPtr<mf::IMFActivate> activate;
         // Also armed: the low fail points land in CreateInstance and the later ones in
         // ActivateObject.
         com::HRESULT hr =
             o.factory->CreateInstance(nullptr, mf::IID_IMFActivate, reinterpret_cast<void**>(activate.GetAddressOf()));
         if (com::failed(hr)) return hr;
         ComPtr<mf::IMFMediaSource> made;
         hr = activate->ActivateObject(mf::IID_IMFMediaSource, reinterpret_cast<void**>(made.GetAddressOf()));
         // Shutdown runs unarmed, so it neither fails nor moves the countdown. The loop reads the
         // countdown after the call and would otherwise count shutdown's allocations as the
         // entry's.
         Unarmed unarmed;
         activate->ShutdownObject();
         return hr;
       }},
      {"SetUINT32",
       [](Objects& o) { return o.activate->SetUINT32(mf::MF_LOW_LATENCY, 1); }},
      {"QueryInterface(IMarshal)",
       [](Objects&) {
         // A new factory each time: the marshaler is made on the first query.
         ComPtr<com::IClassFactory> factory;
         // get_class_object is armed too, so the fail points run first through making the factory
         // and then through its first IMarshal query.
         com::HRESULT hr =
             get_class_object(&kCameraSourceClsid, &com::IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf()));
         if (com::failed(hr)) return hr;
         ComPtr<com::IMarshal> made;
         return factory->QueryInterface(com::IID_IMarshal, reinterpret_cast<void**>(made.GetAddressOf()));
       }},
      {"GetWeakReference",
       [](Objects& o) {
         ComPtr<com::IWeakReferenceSource> weak_source;
         // All three steps are armed: the cast to the weak-reference source, making the weak
         // reference, and resolving it back to the source.
         com::HRESULT hr = o.source.As(&weak_source);
         if (com::failed(hr)) return hr;
         ComPtr<com::IWeakReference> weak;
         hr = weak_source->GetWeakReference(weak.GetAddressOf());
         if (com::failed(hr)) return hr;
         ComPtr<com::IInspectable> resolved;
         return weak->Resolve(mf::IID_IMFMediaSource, resolved.GetAddressOf());
       }},
      {"CreatePresentationDescriptor",
       [](Objects& o) {
         ComPtr<mf::IMFPresentationDescriptor> pd;
         return o.source->CreatePresentationDescriptor(pd.GetAddressOf());
       }},
      {"Start", [](Objects& o) { return start(o); }},
      {"RequestSample", [](Objects& o) { return o.stream->RequestSample(o.token.Get()); }},
      {"Stop", [](Objects& o) { return o.source->Stop(); }},
      {"QueueEvent",
       [](Objects& o) {
         mf::PROPVARIANT empty;
         mf::PropVariantInit(&empty);
         // Puts an event of the test's own on the stream's queue; only QueueEvent's answer is
         // checked.
         return o.stream->QueueEvent(mf::MEError, mf::GUID_NULL, com::S_OK, &empty);
       }},
  };
  for (const Entry& entry : entries) {
    bool ran_through = false;
    // Tries fail points 0, 1, 2 and so on. For an entry that allocates three times, points 0 to 2
    // fail its first to third allocation. At point 3 the countdown goes 3, 2, 1, 0 and never
    // fails, so the loop stops after four calls. The bound of 2000 stops an entry that never runs
    // through.
    for (long fail_at = 0; fail_at < 2000 && !ran_through; ++fail_at) {
      t_allocations_before_failure = fail_at;
      const com::HRESULT hr = entry.call(objects_);
      // The countdown is -1 only if fails_now used it up on a failure. Zero or more left means
      // every allocation of the call succeeded.
      ran_through = t_allocations_before_failure >= 0;
      // Set to -1 before the gtest macros, whose messages allocate.
      t_allocations_before_failure = -1;
      EXPECT_TRUE(hr == com::S_OK || hr == com::E_OUTOFMEMORY)
          << entry.name << " with allocation " << fail_at << " failing: 0x" << std::hex << hr;
      // Once nothing failed, E_OUTOFMEMORY is no longer an acceptable answer.
      if (ran_through) {
        EXPECT_EQ(hr, com::S_OK) << entry.name;
      }
      // A Stop leaves the source stopped; the next call needs it streaming.
      if (!ran_through || std::strcmp(entry.name, "Stop") == 0) {
        // After a failed call the source's state is unknown, and after Stop it is stopped, so
        // Start runs again. It runs unarmed because the countdown is already -1. ASSERT ends the
        // test, since every later call needs a streaming source.
        ASSERT_EQ(start(objects_), com::S_OK) << entry.name;
      }
    }
    // False here means the entry still met a failure at fail point 1999.
    EXPECT_TRUE(ran_through) << entry.name;
  }
}

// Calls `call` with its first allocation failing, then its second, and so on until it runs
// through: each time it answers E_OUTOFMEMORY or what it answers when nothing fails, and it
// answers that when it runs through. `call` releases what it gets and leaves the object as
// it found it, so that every call meets the same object.
void expect_out_of_memory_answered(const std::string& name, const std::function<com::HRESULT()>& call) {
  // The unarmed call gives the answer when nothing fails, which need not be S_OK. A method may
  // answer an error of its own for these arguments. Every armed call is then held to that answer
  // or E_OUTOFMEMORY.
  com::HRESULT expected = com::S_OK;
  {
    Unarmed unarmed;
    expected = call();
  }
  bool ran_through = false;
  for (long fail_at = 0; fail_at < 2000 && !ran_through; ++fail_at) {
    t_allocations_before_failure = fail_at;
    com::HRESULT hr = com::S_OK;
    // An escaping exception is caught and reported. The countdown is reset first because the
    // failure message allocates, and the remaining fail points are skipped.
    try {
      hr = call();
    } catch (const std::exception& e) {
      t_allocations_before_failure = -1;
      ADD_FAILURE() << name << " threw " << e.what() << " with allocation " << fail_at << " failing";
      return;
    }
    // Same rule as the entry-point test: -1 means one allocation failed, and anything else means
    // the call ran through.
    ran_through = t_allocations_before_failure >= 0;
    t_allocations_before_failure = -1;
    if (ran_through) {
      EXPECT_EQ(hr, expected) << name;
    } else {
      EXPECT_TRUE(hr == expected || hr == com::E_OUTOFMEMORY)
          << name << " with allocation " << fail_at << " failing: 0x" << std::hex << hr;
    }
  }
  EXPECT_TRUE(ran_through) << name;
}

// One named call of a method on Interface. The call must release what it gets and leave the target
// as it found it.
template <typename Interface>
struct Method {
  const char* name;
  std::function<com::HRESULT(Interface*)> call;
};

// A call of a method whose one argument is its output; an interface it gets is released.
template <typename Interface, typename Out>
std::function<com::HRESULT(Interface*)> with_output(com::HRESULT (Interface::*method)(Out*)) {
  // Out is value-initialized, so a pointer output that the method never writes stays null and is
  // not released.
  return [method](Interface* target) {
    Out value{};
    const com::HRESULT hr = (target->*method)(&value);
    // Decided at compile time. An interface output such as IMFMediaTypeHandler* is released; a
    // plain output such as UINT32 needs nothing.
    if constexpr (std::is_pointer_v<Out>) {
      if (value != nullptr) value->Release();
    }
    return hr;
  };
}

template <typename Interface>
void expect_out_of_memory_answered(const std::string& object, Interface* target,
                                   const std::vector<Method<Interface>>& methods) {
  // ASSERT returns only from this function, so a missing object skips its own methods while the
  // other objects are still tested.
  ASSERT_NE(target, nullptr) << object;
  for (const Method<Interface>& method : methods) {
    // Reported names read as "object::method", such as "sample::GetBlob". method and target are
    // captured by reference and outlive each inner call.
    expect_out_of_memory_answered(object + "::" + method.name, [&] { return method.call(target); });
  }
}

// Seven keys that differ only in their last byte, one for each item type add_items stores.
constexpr com::GUID kNumberKey{0x5A1D0001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
constexpr com::GUID kLargeKey{0x5A1D0001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
constexpr com::GUID kRealKey{0x5A1D0001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}};
constexpr com::GUID kGuidKey{0x5A1D0001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 4}};
constexpr com::GUID kTextKey{0x5A1D0001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 5}};
constexpr com::GUID kBlobKey{0x5A1D0001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 6}};
constexpr com::GUID kObjectKey{0x5A1D0001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 7}};
// SetString and SetItem store it, and GetString reads it back into a 128-character buffer that
// holds it.
constexpr char16_t kText[] = u"a text long enough to be kept outside the string itself";

// Items of every type under keys of the test's own, without disturbing the object's others.
com::HRESULT add_items(mf::IMFAttributes* attributes, com::IUnknown* object) {
  // Runs unarmed, so with_items spends no fail points on setup and every fail point lands in the
  // method under test.
  Unarmed unarmed;
  const std::vector<uint8_t> blob(4096, 0x5A);
  com::HRESULT hr = com::S_OK;
  // A braced list evaluates its elements left to right, so all seven setters run before the loop,
  // even after an earlier one fails. The loop keeps the last failure.
  for (com::HRESULT one : {attributes->SetUINT32(kNumberKey, 7), attributes->SetUINT64(kLargeKey, 1ull << 40),
                           attributes->SetDouble(kRealKey, 0.5), attributes->SetGUID(kGuidKey, kNumberKey),
                           attributes->SetString(kTextKey, kText),
                           attributes->SetBlob(kBlobKey, blob.data(), static_cast<mf::UINT32>(blob.size())),
                           attributes->SetUnknown(kObjectKey, object)}) {
    if (com::failed(one)) hr = one;
  }
  return hr;
}

// All methods of IMFAttributes, each on a store that holds the test's items.
std::vector<Method<mf::IMFAttributes>> attribute_methods(com::IUnknown* object) {
  // Wraps a call so the store is filled first. If filling fails, that error is returned as the
  // method's answer.
  auto with_items = [object](std::function<com::HRESULT(mf::IMFAttributes*)> call) {
    return [object, call](mf::IMFAttributes* a) {
      if (com::HRESULT hr = add_items(a, object); com::failed(hr)) return hr;
      return call(a);
    };
  };
  // The value points at kText without copying it, so it is never cleared; the const_cast only fits
  // the non-const field.
  auto text = [] {
    mf::PROPVARIANT value;
    mf::PropVariantInit(&value);
    value.vt = mf::VT_LPWSTR;
    value.pwszVal = const_cast<char16_t*>(kText);
    return value;
  };
  // Another store with the same items but one, made where no allocation fails.
  auto other = [object] {
    // Capacity hint 8. It holds the same items as the store under test, except that kTextKey holds
    // a different text.
    Unarmed unarmed;
    ComPtr<mf::IMFAttributes> made;
    EXPECT_EQ(mf::MFCreateAttributes(made.GetAddressOf(), 8), com::S_OK);
    add_items(made.Get(), object);
    made->SetString(kTextKey, u"another text, long enough to be kept outside the string itself");
    return made;
  };
  return {
      {"GetItem", with_items([](mf::IMFAttributes* a) {
         mf::PROPVARIANT value;
         mf::PropVariantInit(&value);
         const com::HRESULT hr = a->GetItem(kTextKey, &value);
         mf::PropVariantClear(&value);
         return hr;
       })},
      {"GetItemType", with_items([](mf::IMFAttributes* a) {
         mf::MF_ATTRIBUTE_TYPE type{};
         return a->GetItemType(kBlobKey, &type);
       })},
      {"CompareItem", with_items([text](mf::IMFAttributes* a) {
         mf::BOOL same = mf::FALSE;
         return a->CompareItem(kTextKey, text(), &same);
       })},
      {"Compare", with_items([other](mf::IMFAttributes* a) {
         const ComPtr<mf::IMFAttributes> theirs = other();
         mf::BOOL same = mf::FALSE;
         // MATCH_INTERSECTION compares only the keys both stores hold. These include kTextKey with
         // different texts, so a successful answer must report the stores as different.
         com::HRESULT hr = a->Compare(theirs.Get(), mf::MF_ATTRIBUTES_MATCH_INTERSECTION, &same);
         // A failure must not pass for a match.
         if (com::succeeded(hr) && same) hr = com::E_UNEXPECTED;
         return hr;
       })},
      {"GetUINT32", with_items([](mf::IMFAttributes* a) {
         mf::UINT32 value = 0;
         return a->GetUINT32(kNumberKey, &value);
       })},
      {"GetUINT64", with_items([](mf::IMFAttributes* a) {
         mf::UINT64 value = 0;
         return a->GetUINT64(kLargeKey, &value);
       })},
      {"GetDouble", with_items([](mf::IMFAttributes* a) {
         double value = 0;
         return a->GetDouble(kRealKey, &value);
       })},
      {"GetGUID", with_items([](mf::IMFAttributes* a) {
         com::GUID value{};
         return a->GetGUID(kGuidKey, &value);
       })},
      {"GetStringLength", with_items([](mf::IMFAttributes* a) {
         mf::UINT32 length = 0;
         return a->GetStringLength(kTextKey, &length);
       })},
      {"GetString", with_items([](mf::IMFAttributes* a) {
         char16_t buffer[128];
         // kText and its terminator fit the 128 characters, so only an allocation failure can make
         // this call fail.
         return a->GetString(kTextKey, buffer, 128, nullptr);
       })},
      {"GetAllocatedString", with_items([](mf::IMFAttributes* a) {
         mf::LPWSTR value = nullptr;
         mf::UINT32 length = 0;
         const com::HRESULT hr = a->GetAllocatedString(kTextKey, &value, &length);
         // value starts null, so a call that never sets it frees nothing.
         com::CoTaskMemFree(value);
         return hr;
       })},
      {"GetBlobSize", with_items([](mf::IMFAttributes* a) {
         mf::UINT32 size = 0;
         return a->GetBlobSize(kBlobKey, &size);
       })},
      {"GetBlob", with_items([](mf::IMFAttributes* a) {
         uint8_t buffer[4096];
         // Exactly the size of the 4096-byte blob that add_items stores.
         return a->GetBlob(kBlobKey, buffer, sizeof buffer, nullptr);
       })},
      {"GetAllocatedBlob", with_items([](mf::IMFAttributes* a) {
         mf::UINT8* value = nullptr;
         mf::UINT32 size = 0;
         const com::HRESULT hr = a->GetAllocatedBlob(kBlobKey, &value, &size);
         com::CoTaskMemFree(value);
         return hr;
       })},
      {"GetUnknown", with_items([](mf::IMFAttributes* a) {
         ComPtr<com::IUnknown> value;
         return a->GetUnknown(kObjectKey, com::IID_IUnknown, reinterpret_cast<void**>(value.GetAddressOf()));
       })},
      {"SetItem", with_items([text](mf::IMFAttributes* a) { return a->SetItem(kTextKey, text()); })},
      {"DeleteItem", with_items([](mf::IMFAttributes* a) { return a->DeleteItem(kNumberKey); })},
      {"DeleteAllItems", [](mf::IMFAttributes* a) {
         // What the object held before, put back afterwards.
         ComPtr<mf::IMFAttributes> saved;
         {
           Unarmed unarmed;
           EXPECT_EQ(mf::MFCreateAttributes(saved.GetAddressOf(), 8), com::S_OK);
           // The saved copy is made unarmed, so only DeleteAllItems meets the fail points.
           EXPECT_EQ(a->CopyAllItems(saved.Get()), com::S_OK);
         }
         const com::HRESULT hr = a->DeleteAllItems();
         Unarmed unarmed;
         // Copied back even after a failed or partial delete, so the next method and the next fail
         // point meet the object's own items again.
         EXPECT_EQ(saved->CopyAllItems(a), com::S_OK);
         return hr;
       }},
      {"SetUINT32", [](mf::IMFAttributes* a) { return a->SetUINT32(kNumberKey, 8); }},
      {"SetUINT64", [](mf::IMFAttributes* a) { return a->SetUINT64(kLargeKey, 1ull << 41); }},
      {"SetDouble", [](mf::IMFAttributes* a) { return a->SetDouble(kRealKey, 0.25); }},
      {"SetGUID", [](mf::IMFAttributes* a) { return a->SetGUID(kGuidKey, kTextKey); }},
      {"SetString", [](mf::IMFAttributes* a) { return a->SetString(kTextKey, kText); }},
      {"SetBlob", [](mf::IMFAttributes* a) {
         // One MiB, made unarmed so its own allocation is not counted. It replaces the 4096-byte
         // blob and stays until add_items stores the small one again.
         const std::vector<uint8_t> blob = [] {
           Unarmed unarmed;
           return std::vector<uint8_t>(1 << 20, 0xA5);
         }();
         return a->SetBlob(kBlobKey, blob.data(), static_cast<mf::UINT32>(blob.size()));
       }},
      {"SetUnknown", [object](mf::IMFAttributes* a) { return a->SetUnknown(kObjectKey, object); }},
      {"LockStore", [](mf::IMFAttributes* a) {
         // Unlocked only if the lock was taken, so the store is not left locked for the next call.
         const com::HRESULT hr = a->LockStore();
         if (com::succeeded(hr)) a->UnlockStore();
         return hr;
       }},
      {"UnlockStore", [](mf::IMFAttributes* a) {
         {
           Unarmed unarmed;
           // Locked unarmed first, so UnlockStore has a lock to release and the lock count ends
           // where it started.
           EXPECT_EQ(a->LockStore(), com::S_OK);
         }
         return a->UnlockStore();
       }},
      {"GetCount", with_output(&mf::IMFAttributes::GetCount)},
      {"GetItemByIndex", with_items([](mf::IMFAttributes* a) {
         com::GUID key{};
         mf::PROPVARIANT value;
         mf::PropVariantInit(&value);
         // Index 0 exists because with_items has just stored seven items.
         const com::HRESULT hr = a->GetItemByIndex(0, &key, &value);
         mf::PropVariantClear(&value);
         return hr;
       })},
      {"CopyAllItems", with_items([](mf::IMFAttributes* a) {
         ComPtr<mf::IMFAttributes> copy;
         {
           Unarmed unarmed;
           // The destination is made unarmed, so the fail points are spent on the copying.
           EXPECT_EQ(mf::MFCreateAttributes(copy.GetAddressOf(), 8), com::S_OK);
         }
         return a->CopyAllItems(copy.Get());
       })},
  };
}

// The next event of the stream that carries a sample.
ComPtr<mf::IMFMediaEvent> next_sample_event(mf::IMFMediaStream* stream) {
  // The whole helper runs unarmed, including the events it skips, so nothing here fails or uses a
  // fail point.
  Unarmed unarmed;
  if (com::failed(stream->RequestSample(nullptr))) return nullptr;
  // Events that carry no sample, such as MEStreamStarted, are passed over. The result is null if
  // next_event runs out.
  for (auto event = next_event(stream); event; event = next_event(stream)) {
    if (event_type(event.Get()) == mf::MEMediaSample) return event;
  }
  return nullptr;
}

TEST_F(ExceptionBarrierTest, EveryMethodOfEveryObjectHandedOutAnswersAFailedAllocationWithAnHresult) {
  // What an application gets from the library, each got where no allocation fails.
  ComPtr<mf::IMFAttributes> source_attributes, stream_attributes;
  ComPtr<mf::IMFPresentationDescriptor> pd;
  ComPtr<mf::IMFStreamDescriptor> sd;
  ComPtr<mf::IMFMediaTypeHandler> handler;
  ComPtr<mf::IMFMediaType> type;
  ComPtr<mf::IMFMediaEvent> event;
  ComPtr<mf::IMFSample> sample;
  ComPtr<mf::IMFMediaBuffer> buffer;
  ComPtr<mf::IMFDXGIBuffer> surface;
  {
    // Every object is obtained unarmed, so the calls below meet only their own fail points.
    Unarmed unarmed;
    ASSERT_EQ(objects_.source->GetSourceAttributes(source_attributes.GetAddressOf()), com::S_OK);
    ASSERT_EQ(objects_.source->GetStreamAttributes(0, stream_attributes.GetAddressOf()), com::S_OK);
    ASSERT_EQ(objects_.source->CreatePresentationDescriptor(pd.GetAddressOf()), com::S_OK);
    mf::BOOL selected = mf::FALSE;
    ASSERT_EQ(pd->GetStreamDescriptorByIndex(0, &selected, sd.GetAddressOf()), com::S_OK);
    ASSERT_EQ(sd->GetMediaTypeHandler(handler.GetAddressOf()), com::S_OK);
    ASSERT_EQ(handler->GetCurrentMediaType(type.GetAddressOf()), com::S_OK);
    event = next_sample_event(objects_.stream.Get());
    ASSERT_TRUE(event);
    mf::PROPVARIANT value;
    mf::PropVariantInit(&value);
    ASSERT_EQ(event->GetValue(&value), com::S_OK);
    ASSERT_EQ(value.vt, mf::VT_UNKNOWN);
    // The sample arrives as the event's IUnknown value and is queried for IMFSample. A wrong type
    // leaves sample null, and the ASSERT below ends the test.
    value.punkVal->QueryInterface(sample.GetAddressOf());
    mf::PropVariantClear(&value);
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->GetBufferByIndex(0, buffer.GetAddressOf()), com::S_OK);
    // The same buffer's IMFDXGIBuffer interface, tested on its own below as surface.
    ASSERT_EQ(buffer.As(&surface), com::S_OK);
  }

  // One method list serves all eight stores; the token is the object that SetUnknown stores.
  const std::vector<Method<mf::IMFAttributes>> attributes = attribute_methods(objects_.token.Get());
  expect_out_of_memory_answered<mf::IMFAttributes>("activation object", objects_.activate.Get(), attributes);
  expect_out_of_memory_answered<mf::IMFAttributes>("source attributes", source_attributes.Get(), attributes);
  expect_out_of_memory_answered<mf::IMFAttributes>("stream attributes", stream_attributes.Get(), attributes);
  expect_out_of_memory_answered<mf::IMFAttributes>("presentation descriptor", pd.Get(), attributes);
  expect_out_of_memory_answered<mf::IMFAttributes>("stream descriptor", sd.Get(), attributes);
  expect_out_of_memory_answered<mf::IMFAttributes>("media type", type.Get(), attributes);
  expect_out_of_memory_answered<mf::IMFAttributes>("event", event.Get(), attributes);
  expect_out_of_memory_answered<mf::IMFAttributes>("sample", sample.Get(), attributes);

  expect_out_of_memory_answered<mf::IMFPresentationDescriptor>(
      "presentation descriptor", pd.Get(),
      {{"GetStreamDescriptorCount", with_output(&mf::IMFPresentationDescriptor::GetStreamDescriptorCount)},
       {"GetStreamDescriptorByIndex",
        [](mf::IMFPresentationDescriptor* p) {
          mf::BOOL selected = mf::FALSE;
          ComPtr<mf::IMFStreamDescriptor> made;
          return p->GetStreamDescriptorByIndex(0, &selected, made.GetAddressOf());
        }},
       {"DeselectStream",
        [](mf::IMFPresentationDescriptor* p) {
          // Stream 0 is selected again unarmed whatever DeselectStream answered, so later calls
          // see the descriptor as it was.
          const com::HRESULT hr = p->DeselectStream(0);
          Unarmed unarmed;
          p->SelectStream(0);
          return hr;
        }},
       {"SelectStream", [](mf::IMFPresentationDescriptor* p) { return p->SelectStream(0); }},
       {"Clone", [](mf::IMFPresentationDescriptor* p) {
          ComPtr<mf::IMFPresentationDescriptor> made;
          return p->Clone(made.GetAddressOf());
        }}});
  expect_out_of_memory_answered<mf::IMFStreamDescriptor>(
      "stream descriptor", sd.Get(),
      {{"GetStreamIdentifier", with_output(&mf::IMFStreamDescriptor::GetStreamIdentifier)},
       {"GetMediaTypeHandler", with_output(&mf::IMFStreamDescriptor::GetMediaTypeHandler)}});
  // The handler is asked about, and given, the type it already holds as current.
  expect_out_of_memory_answered<mf::IMFMediaTypeHandler>(
      "media type handler", handler.Get(),
      {{"IsMediaTypeSupported",
        [&](mf::IMFMediaTypeHandler* h) { return h->IsMediaTypeSupported(type.Get(), nullptr); }},
       {"GetMediaTypeCount", with_output(&mf::IMFMediaTypeHandler::GetMediaTypeCount)},
       {"GetMediaTypeByIndex",
        [](mf::IMFMediaTypeHandler* h) {
          ComPtr<mf::IMFMediaType> made;
          return h->GetMediaTypeByIndex(1, made.GetAddressOf());
        }},
       {"SetCurrentMediaType", [&](mf::IMFMediaTypeHandler* h) { return h->SetCurrentMediaType(type.Get()); }},
       {"GetCurrentMediaType", with_output(&mf::IMFMediaTypeHandler::GetCurrentMediaType)},
       {"GetMajorType", with_output(&mf::IMFMediaTypeHandler::GetMajorType)}});
  expect_out_of_memory_answered<mf::IMFMediaType>("media type", type.Get(),
                                                   {{"GetMajorType", with_output(&mf::IMFMediaType::GetMajorType)}});
  expect_out_of_memory_answered<mf::IMFMediaEvent>(
      "event", event.Get(),
      {{"GetType", with_output(&mf::IMFMediaEvent::GetType)},
       {"GetExtendedType", with_output(&mf::IMFMediaEvent::GetExtendedType)},
       {"GetStatus", with_output(&mf::IMFMediaEvent::GetStatus)},
       {"GetValue", [](mf::IMFMediaEvent* e) {
          mf::PROPVARIANT value;
          mf::PropVariantInit(&value);
          const com::HRESULT hr = e->GetValue(&value);
          mf::PropVariantClear(&value);
          return hr;
        }}});
  // The sample's own buffer, given back after a call that took it away.
  auto restore = [&](mf::IMFSample* s) {
    // Unarmed, so it leaves the sample holding only its original buffer again, whatever the call
    // before it did.
    Unarmed unarmed;
    s->RemoveAllBuffers();
    s->AddBuffer(buffer.Get());
  };
  expect_out_of_memory_answered<mf::IMFSample>(
      "sample", sample.Get(),
      {{"GetSampleTime", with_output(&mf::IMFSample::GetSampleTime)},
       {"SetSampleTime", [](mf::IMFSample* s) { return s->SetSampleTime(1000); }},
       {"GetSampleDuration", with_output(&mf::IMFSample::GetSampleDuration)},
       {"SetSampleDuration", [](mf::IMFSample* s) { return s->SetSampleDuration(333333); }},
       {"GetBufferCount", with_output(&mf::IMFSample::GetBufferCount)},
       {"GetBufferByIndex",
        [](mf::IMFSample* s) {
          ComPtr<mf::IMFMediaBuffer> made;
          return s->GetBufferByIndex(0, made.GetAddressOf());
        }},
       {"ConvertToContiguousBuffer",
        [&](mf::IMFSample* s) {
          {
            // Two buffers, which the call joins into one.
            Unarmed unarmed;
            // The same buffer a second time, added unarmed so that every fail point lands in the
            // conversion; restore then drops both references.
            s->AddBuffer(buffer.Get());
          }
          ComPtr<mf::IMFMediaBuffer> joined;
          const com::HRESULT hr = s->ConvertToContiguousBuffer(joined.GetAddressOf());
          restore(s);
          return hr;
        }},
       {"AddBuffer",
        [&](mf::IMFSample* s) {
          // AddBuffer leaves two buffers and RemoveAllBuffers leaves none; restore brings either
          // back to the single original buffer.
          const com::HRESULT hr = s->AddBuffer(buffer.Get());
          restore(s);
          return hr;
        }},
       {"RemoveAllBuffers",
        [&](mf::IMFSample* s) {
          const com::HRESULT hr = s->RemoveAllBuffers();
          restore(s);
          return hr;
        }},
       {"GetTotalLength", with_output(&mf::IMFSample::GetTotalLength)}});
  // SetCurrentLength below sets 3,686,400 bytes, 1280 x 720 at four bytes each.
  expect_out_of_memory_answered<mf::IMFMediaBuffer>(
      "buffer", buffer.Get(),
      {{"Lock",
        [](mf::IMFMediaBuffer* b) {
          mf::BYTE* data = nullptr;
          // Only the data pointer is requested; the length outputs are null.
          const com::HRESULT hr = b->Lock(&data, nullptr, nullptr);
          if (com::succeeded(hr)) b->Unlock();
          return hr;
        }},
       {"Unlock",
        [](mf::IMFMediaBuffer* b) {
          {
            Unarmed unarmed;
            mf::BYTE* data = nullptr;
            // Locked unarmed, so Unlock has a lock to release.
            EXPECT_EQ(b->Lock(&data, nullptr, nullptr), com::S_OK);
          }
          return b->Unlock();
        }},
       {"GetCurrentLength", with_output(&mf::IMFMediaBuffer::GetCurrentLength)},
       {"SetCurrentLength", [](mf::IMFMediaBuffer* b) { return b->SetCurrentLength(1280 * 720 * 4); }},
       {"GetMaxLength", with_output(&mf::IMFMediaBuffer::GetMaxLength)}});
  expect_out_of_memory_answered<mf::IMFDXGIBuffer>(
      "buffer", surface.Get(),
      {{"GetResource",
        [](mf::IMFDXGIBuffer* b) {
          ComPtr<com::IUnknown> texture;
          // Requested by the texture's IID but held as IUnknown, which is all the ComPtr needs in
          // order to release it.
          return b->GetResource(mf::IID_ID3D11Texture2D, reinterpret_cast<void**>(texture.GetAddressOf()));
        }},
       {"GetSubresourceIndex", with_output(&mf::IMFDXGIBuffer::GetSubresourceIndex)}});
}

TEST_F(ExceptionBarrierTest, APumpWhoseAllocationFailsReportsMEErrorAndServesTheNextRequest) {
  // A first request shows that frames flow before anything is armed; the stream-start events are
  // skipped.
  ASSERT_EQ(objects_.stream->RequestSample(nullptr), com::S_OK);
  auto event = next_event(objects_.stream.Get());
  while (event && event_type(event.Get()) == mf::MEStreamStarted) event = next_event(objects_.stream.Get());
  ASSERT_TRUE(event);
  ASSERT_EQ(event_type(event.Get()), mf::MEMediaSample) << "the pipeline is set up";

  // From here the next allocation on a thread carrying the pump's name fails, once.
  g_fail_in_pump = true;
  ASSERT_EQ(objects_.stream->RequestSample(nullptr), com::S_OK);
  event = next_event(objects_.stream.Get());
  ASSERT_TRUE(event);
  // The failure shows up as the very next event, with E_OUTOFMEMORY as its status.
  EXPECT_EQ(event_type(event.Get()), mf::MEError);
  com::HRESULT status = com::S_OK;
  event->GetStatus(&status);
  EXPECT_EQ(status, com::E_OUTOFMEMORY);
  // Only fails_now clears the flag, and only when it fails a pump allocation, so false here shows
  // the failure really happened on the pump.
  EXPECT_FALSE(g_fail_in_pump.load());

  // With nothing armed, the same stream still delivers a sample, so the pump keeps serving after
  // the failure.
  ASSERT_EQ(objects_.stream->RequestSample(nullptr), com::S_OK);
  event = next_event(objects_.stream.Get());
  ASSERT_TRUE(event);
  EXPECT_EQ(event_type(event.Get()), mf::MEMediaSample);
}

}  // namespace
}  // namespace vcam
