/*
 * Checks the COM server's exports and its activation object: argument checks in get_class_object,
 * the server-lock and object counting behind can_unload_now, what CreateInstance and
 * QueryInterface refuse, how long an activated source lives, and how the source attributes relate
 * to the activation object's own store. The fixture gets a factory through the export and an
 * activation object from it. On teardown it shuts the object down, drops both references and
 * expects the library to become unloadable, so every fixture test also checks that no object or
 * lock outlives it.
 */
#include "vcam/src/source/activate/camera_activate.h"

#include <gtest/gtest.h>

#include "platform/d3d11/test_support.h"
#ifndef _WIN32
#include "platform/mf/faults.h"
#endif
#include "vcam/src/source/test_support.h"

namespace vcam {
namespace {

using com::ComPtr;

// What a host written in C calls: QueryInterface with the identifier as a pointer.
com::HRESULT query_through_c(com::IUnknown* object, const com::IID* iid, void** out) {
  using Query = com::HRESULT (*)(com::IUnknown*, const com::IID*, void**);
  // Slot 0 of any COM interface's table is QueryInterface, so calling through the table passes the
  // identifier by address, as a C host would; a null identifier then reaches the object's own
  // check.
  Query query = (*reinterpret_cast<Query**>(object))[0];
  return query(object, iid, out);
}

class CameraActivateTest : public ::testing::Test {
 protected:
  CameraActivateTest() {
    EXPECT_EQ(get_class_object(&kCameraSourceClsid, &com::IID_IClassFactory,
                               reinterpret_cast<void**>(factory_.GetAddressOf())),
              com::S_OK);
    EXPECT_EQ(factory_->CreateInstance(nullptr, mf::IID_IMFActivate, reinterpret_cast<void**>(activate_.GetAddressOf())),
              com::S_OK);
  }
  // ShutdownObject comes first so the activation object lets go of any source it still holds. Only
  // then can dropping both references leave the library unloadable.
  ~CameraActivateTest() override {
    if (activate_) activate_->ShutdownObject();
    activate_.Reset();
    factory_.Reset();
    EXPECT_TRUE(testing::becomes_unloadable());
  }

  ComPtr<mf::IMFMediaSourceEx> activate_source() {
    ComPtr<mf::IMFMediaSourceEx> source;
    EXPECT_EQ(activate_->ActivateObject(mf::IID_IMFMediaSourceEx, reinterpret_cast<void**>(source.GetAddressOf())),
              com::S_OK);
    return source;
  }

  d3d11::testing::ScopedSharedNamespace namespace_;
  ComPtr<com::IClassFactory> factory_;
  ComPtr<mf::IMFActivate> activate_;
};

TEST(ClassObject, RefusesNullArgumentsAndOtherClasses) {
  // out starts out pointing at itself, not null, so a later null result proves the call cleared
  // it.
  void* out = &out;
  EXPECT_EQ(get_class_object(nullptr, &com::IID_IClassFactory, &out), com::E_POINTER);
  EXPECT_EQ(get_class_object(&kCameraSourceClsid, nullptr, &out), com::E_POINTER);
  EXPECT_EQ(get_class_object(&kCameraSourceClsid, &com::IID_IClassFactory, nullptr), com::E_POINTER);
  // Differs from kCameraSourceClsid only in its last byte.
  const com::CLSID other{0xC6A2DE11, 0x7726, 0x428F, {0x9E, 0xF4, 0xC5, 0xF8, 0x6D, 0x12, 0xA1, 0x04}};
  EXPECT_EQ(get_class_object(&other, &com::IID_IClassFactory, &out), com::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);

  // An interface the factory lacks destroys it again.
  out = &out;
  // The factory is built and then destroyed again, so the object count returns to zero and
  // unloading is allowed.
  EXPECT_EQ(get_class_object(&kCameraSourceClsid, &mf::IID_IMFActivate, &out), com::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(object_count.load(), 0);
  EXPECT_EQ(can_unload_now(), com::S_OK);
}

TEST(ClassObject, LockServerKeepsTheLibraryLoadedAndNeverGoesBelowZero) {
  ComPtr<com::IClassFactory> factory;
  ASSERT_EQ(get_class_object(&kCameraSourceClsid, &com::IID_IClassFactory,
                             reinterpret_cast<void**>(factory.GetAddressOf())),
            com::S_OK);
  // The live factory alone keeps the library loaded.
  EXPECT_EQ(can_unload_now(), com::S_FALSE) << "a live factory";
  EXPECT_EQ(factory->LockServer(com::TRUE), com::S_OK);
  factory.Reset();
  // With the factory gone, only the lock keeps the library loaded.
  EXPECT_EQ(can_unload_now(), com::S_FALSE) << "a server lock";
  ASSERT_EQ(get_class_object(&kCameraSourceClsid, &com::IID_IClassFactory,
                             reinterpret_cast<void**>(factory.GetAddressOf())),
            com::S_OK);
  EXPECT_EQ(factory->LockServer(com::FALSE), com::S_OK);
  // The second unlock has no matching lock, and the count stays at zero rather than going
  // negative.
  EXPECT_EQ(factory->LockServer(com::FALSE), com::S_OK);
  EXPECT_EQ(lock_count.load(), 0);
  factory.Reset();
  EXPECT_EQ(can_unload_now(), com::S_OK);
}

TEST_F(CameraActivateTest, CreateInstanceRefusesAggregationAndNullArguments) {
  void* out = &out;
  // A non-null outer object asks for aggregation, which is refused, and out is cleared.
  EXPECT_EQ(factory_->CreateInstance(activate_.Get(), mf::IID_IMFActivate, &out), com::CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory_->CreateInstance(nullptr, mf::IID_IMFActivate, nullptr), com::E_POINTER);
  // The factory makes only activation objects, so asking it for a media source fails.
  EXPECT_EQ(factory_->CreateInstance(nullptr, mf::IID_IMFMediaSource, &out), com::E_NOINTERFACE);
#ifndef _WIN32  // the stand-in's forced failure
  {
    // Forces MFCreateAttributes to fail for this scope only. CreateInstance passes E_OUTOFMEMORY
    // through unchanged, which shows the activation object builds its attribute store when it is
    // created.
    mf::stand_in::ScopedFaults faults;
    faults.force(mf::stand_in::Call::MFCreateAttributes, com::E_OUTOFMEMORY);
    EXPECT_EQ(factory_->CreateInstance(nullptr, mf::IID_IMFActivate, &out), com::E_OUTOFMEMORY);
  }
#endif
}

TEST_F(CameraActivateTest, QueryInterfaceRulesOfEveryObject) {
  void* out = &out;
  // A null identifier fails with E_POINTER on both objects when it arrives through the C-style
  // call.
  EXPECT_EQ(query_through_c(activate_.Get(), nullptr, &out), com::E_POINTER);
  EXPECT_EQ(query_through_c(factory_.Get(), nullptr, &out), com::E_POINTER);
  EXPECT_EQ(activate_->QueryInterface(com::IID_IUnknown, nullptr), com::E_POINTER);
  EXPECT_EQ(activate_->QueryInterface(com::IID_IClassFactory, &out), com::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  ComPtr<mf::IMFAttributes> attributes;
  EXPECT_EQ(activate_.As(&attributes), com::S_OK);
  ComPtr<com::IMarshal> marshal;
  EXPECT_EQ(factory_.As(&marshal), com::S_OK);

  ComPtr<com::IInspectable> inspectable;
  ASSERT_EQ(activate_.As(&inspectable), com::S_OK);
  // count and iids are preset to non-empty values, so the expected 0 and null prove that GetIids
  // wrote them.
  com::ULONG count = 9;
  com::IID* iids = reinterpret_cast<com::IID*>(&count);
  EXPECT_EQ(inspectable->GetIids(&count, &iids), com::S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(iids, nullptr);
  // level is preset to FullTrust, so BaseTrust proves the call wrote it.
  com::TrustLevel level = com::FullTrust;
  EXPECT_EQ(inspectable->GetTrustLevel(&level), com::S_OK);
  EXPECT_EQ(level, com::BaseTrust);
  EXPECT_EQ(inspectable->GetRuntimeClassName(nullptr), com::E_POINTER);
}

TEST_F(CameraActivateTest, ActivationBuildsOneSourceUntilShutdownOrDetach) {
  ComPtr<mf::IMFMediaSourceEx> first = activate_source();
  ComPtr<mf::IMFMediaSource> again;
  ASSERT_EQ(activate_->ActivateObject(mf::IID_IMFMediaSource, reinterpret_cast<void**>(again.GetAddressOf())),
            com::S_OK);
  // The two interfaces may be different pointers, so identity is compared through IUnknown.
  ComPtr<com::IUnknown> a, b;
  first->QueryInterface(a.GetAddressOf());
  again->QueryInterface(b.GetAddressOf());
  EXPECT_EQ(a.Get(), b.Get());

  // The camera service's own Shutdown does not empty the slot.
  ASSERT_EQ(first->Shutdown(), com::S_OK);
  // After the source's own Shutdown, the slot still hands out the same object.
  EXPECT_EQ(activate_source().Get(), first.Get());

  // ShutdownObject empties the slot, so the next activation builds a new source that answers
  // calls.
  EXPECT_EQ(activate_->ShutdownObject(), com::S_OK);
  ComPtr<mf::IMFMediaSourceEx> second = activate_source();
  EXPECT_NE(second.Get(), first.Get());
  mf::DWORD characteristics = 0;
  EXPECT_EQ(second->GetCharacteristics(&characteristics), com::S_OK);

  // Detach lets go without shutting down.
  EXPECT_EQ(activate_->DetachObject(), com::S_OK);
  // The detached source was not shut down and still answers.
  EXPECT_EQ(second->GetCharacteristics(&characteristics), com::S_OK);
  EXPECT_NE(activate_source().Get(), second.Get());
  // After detach, no one else shuts this source down, so the test does it.
  EXPECT_EQ(second->Shutdown(), com::S_OK);
}

TEST_F(CameraActivateTest, ShutdownObjectWithoutASourceAnswersOk) { EXPECT_EQ(activate_->ShutdownObject(), com::S_OK); }

TEST_F(CameraActivateTest, TheSourceAttributesAreACopyOfTheActivationObjects) {
  ComPtr<mf::IMFAttributes> attributes;
  ComPtr<mf::IMFMediaSourceEx> source = activate_source();
  ASSERT_EQ(source->GetSourceAttributes(attributes.GetAddressOf()), com::S_OK);
  // Preset to 99, so 0 proves the count was written.
  mf::UINT32 count = 99;
  EXPECT_EQ(attributes->GetCount(&count), com::S_OK);
  EXPECT_EQ(count, 0u) << "an empty store leaves the source without its own initial items";

  // The slot is emptied first so that the next activation builds a new source from the changed
  // store.
  ASSERT_EQ(activate_->ShutdownObject(), com::S_OK);
  ASSERT_EQ(activate_->SetGUID(mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID),
            com::S_OK);
  source = activate_source();
  ASSERT_EQ(source->GetSourceAttributes(attributes.ReleaseAndGetAddressOf()), com::S_OK);
  com::GUID type;
  EXPECT_EQ(attributes->GetGUID(mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, &type), com::S_OK);
  EXPECT_EQ(type, mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  EXPECT_EQ(attributes->GetCount(&count), com::S_OK);
  // Exactly the one item that was set, and nothing else.
  EXPECT_EQ(count, 1u);

  // Attributes set later do not reach the source.
  ASSERT_EQ(activate_->SetUINT32(mf::MF_LOW_LATENCY, 1), com::S_OK);
  // The source's store was taken at activation, so the later item is missing; a null value pointer
  // only tests whether the item is present.
  EXPECT_EQ(attributes->GetItem(mf::MF_LOW_LATENCY, nullptr), mf::MF_E_ATTRIBUTENOTFOUND);
}

}  // namespace
}  // namespace vcam
