// No C++ exception leaves the library: each entry point is called with one of its
// allocations failing, the first, then the second, and so on until it runs through, and
// answers S_OK or E_OUTOFMEMORY each time without losing count of what it built; the frame
// pump answers a failed allocation with MEError and serves the next request.
//
// The allocation functions of this test program are replaced to fail on demand.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "platform/d3d11/test_support.h"
#include "vcam/src/source/camera_source.h"
#include "vcam/src/source/test_support.h"

namespace {

// Allocations left on this thread before one fails; negative: none fails.
thread_local long t_allocations_before_failure = -1;
// Fails the next allocation of a frame pump thread.
std::atomic<bool> g_fail_in_pump{false};

bool on_pump_thread() {
  char name[16] = {};
  // The pump's name as Linux keeps it (15 characters).
  return pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "tovra-camera-st") == 0;
}

bool fails_now() {
  if (t_allocations_before_failure == 0) {
    t_allocations_before_failure = -1;
    return true;
  }
  if (t_allocations_before_failure > 0) --t_allocations_before_failure;
  return g_fail_in_pump.load(std::memory_order_relaxed) && on_pump_thread() && g_fail_in_pump.exchange(false);
}

// Allocations within its scope never fail: for the test's own preparations.
class Unarmed {
 public:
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

void* operator new(std::size_t size) {
  if (fails_now()) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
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
  ComPtr<mf::IMFAttributes> token;
};

class ExceptionBarrierTest : public ::testing::Test {
 protected:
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
    EXPECT_EQ(mf::MFCreateAttributes(objects_.token.GetAddressOf(), 1), com::S_OK);
    EXPECT_EQ(start(objects_), com::S_OK);
    auto event = next_event(objects_.source.Get());
    EXPECT_TRUE(event);
    mf::PROPVARIANT value;
    mf::PropVariantInit(&value);
    EXPECT_EQ(event->GetValue(&value), com::S_OK);
    EXPECT_EQ(value.vt, mf::VT_UNKNOWN);
    if (value.vt == mf::VT_UNKNOWN) value.punkVal->QueryInterface(objects_.stream.GetAddressOf());
    mf::PropVariantClear(&value);
  }
  ~ExceptionBarrierTest() override {
    if (objects_.activate) objects_.activate->ShutdownObject();
    objects_ = {};
    EXPECT_TRUE(testing::becomes_unloadable());
  }

  // Only the Start itself may meet a failing allocation.
  static com::HRESULT start(Objects& objects) {
    ComPtr<mf::IMFPresentationDescriptor> pd;
    {
      Unarmed unarmed;
      com::HRESULT hr = objects.source->CreatePresentationDescriptor(pd.GetAddressOf());
      if (com::failed(hr)) return hr;
      if (com::failed(hr = testing::choose_format(pd.Get(), 1280, 720, 30))) return hr;
    }
    mf::PROPVARIANT position;
    mf::PropVariantInit(&position);
    return objects.source->Start(pd.Get(), nullptr, &position);
  }

  d3d11::testing::ScopedSharedNamespace namespace_;
  Objects objects_;
};

struct Entry {
  const char* name;
  // Calls the entry point and releases what it built.
  std::function<com::HRESULT(Objects&)> call;
};

TEST_F(ExceptionBarrierTest, EveryEntryPointAnswersAFailedAllocationWithAnHresult) {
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
         com::HRESULT hr =
             o.factory->CreateInstance(nullptr, mf::IID_IMFActivate, reinterpret_cast<void**>(activate.GetAddressOf()));
         if (com::failed(hr)) return hr;
         ComPtr<mf::IMFMediaSource> made;
         hr = activate->ActivateObject(mf::IID_IMFMediaSource, reinterpret_cast<void**>(made.GetAddressOf()));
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
         com::HRESULT hr =
             get_class_object(&kCameraSourceClsid, &com::IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf()));
         if (com::failed(hr)) return hr;
         ComPtr<com::IMarshal> made;
         return factory->QueryInterface(com::IID_IMarshal, reinterpret_cast<void**>(made.GetAddressOf()));
       }},
      {"GetWeakReference",
       [](Objects& o) {
         ComPtr<com::IWeakReferenceSource> weak_source;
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
         return o.stream->QueueEvent(mf::MEError, mf::GUID_NULL, com::S_OK, &empty);
       }},
  };
  for (const Entry& entry : entries) {
    bool ran_through = false;
    for (long fail_at = 0; fail_at < 2000 && !ran_through; ++fail_at) {
      t_allocations_before_failure = fail_at;
      const com::HRESULT hr = entry.call(objects_);
      ran_through = t_allocations_before_failure >= 0;
      t_allocations_before_failure = -1;
      EXPECT_TRUE(hr == com::S_OK || hr == com::E_OUTOFMEMORY)
          << entry.name << " with allocation " << fail_at << " failing: 0x" << std::hex << hr;
      if (ran_through) {
        EXPECT_EQ(hr, com::S_OK) << entry.name;
      }
      // A Stop leaves the source stopped; the next call needs it streaming.
      if (!ran_through || std::strcmp(entry.name, "Stop") == 0) {
        ASSERT_EQ(start(objects_), com::S_OK) << entry.name;
      }
    }
    EXPECT_TRUE(ran_through) << entry.name;
  }
}

TEST_F(ExceptionBarrierTest, APumpWhoseAllocationFailsReportsMEErrorAndServesTheNextRequest) {
  ASSERT_EQ(objects_.stream->RequestSample(nullptr), com::S_OK);
  auto event = next_event(objects_.stream.Get());
  while (event && event_type(event.Get()) == mf::MEStreamStarted) event = next_event(objects_.stream.Get());
  ASSERT_TRUE(event);
  ASSERT_EQ(event_type(event.Get()), mf::MEMediaSample) << "the pipeline is set up";

  g_fail_in_pump = true;
  ASSERT_EQ(objects_.stream->RequestSample(nullptr), com::S_OK);
  event = next_event(objects_.stream.Get());
  ASSERT_TRUE(event);
  EXPECT_EQ(event_type(event.Get()), mf::MEError);
  com::HRESULT status = com::S_OK;
  event->GetStatus(&status);
  EXPECT_EQ(status, com::E_OUTOFMEMORY);
  EXPECT_FALSE(g_fail_in_pump.load());

  ASSERT_EQ(objects_.stream->RequestSample(nullptr), com::S_OK);
  event = next_event(objects_.stream.Get());
  ASSERT_TRUE(event);
  EXPECT_EQ(event_type(event.Get()), mf::MEMediaSample);
}

}  // namespace
}  // namespace vcam
