/*
 * These tests drive the attribute store, the media event queue and the stream and presentation
 * descriptors only through their COM-style interfaces, checking returned HRESULTs. Each test makes
 * its objects with the factory functions and then calls them in a fixed order, so both the success
 * codes and the error codes for misuse are checked.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/mf/media_source.h"

namespace mf {
namespace {

// The two keys differ only in their first field. The by-index check below expects kOtherKey
// second, so the store's key order must put it after kKey.
constexpr GUID kKey{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr GUID kOtherKey{0x55555555, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

TEST(Attributes, ItemsCrossAsPropvariantsAndCopyingReplacesTheDestination) {
  ComPtr<IMFAttributes> source, target;
  ASSERT_EQ(MFCreateAttributes(source.GetAddressOf(), 2), S_OK);
  ASSERT_EQ(MFCreateAttributes(target.GetAddressOf(), 2), S_OK);
  PROPVARIANT value;
  PropVariantInit(&value);
  // VT_UI8 is MF_ATTRIBUTE_UINT64, so the typed GetUINT64 reads back what SetItem stored.
  value.vt = VT_UI8;
  value.uhVal.QuadPart = 42;
  ASSERT_EQ(source->SetItem(kKey, value), S_OK);
  UINT64 number = 0;
  EXPECT_EQ(source->GetUINT64(kKey, &number), S_OK);
  EXPECT_EQ(number, 42u);
  BOOL same = FALSE;
  EXPECT_EQ(source->CompareItem(kKey, value, &same), S_OK);
  EXPECT_TRUE(same);
  // VT_I8 is not one of the MF_ATTRIBUTE_TYPE values, so SetItem rejects it.
  value.vt = VT_I8;
  EXPECT_EQ(source->SetItem(kKey, value), MF_E_INVALIDTYPE) << "not an attribute type";

  ASSERT_EQ(source->SetString(kOtherKey, u"Tovra"), S_OK);
  LPWSTR text = nullptr;
  UINT32 length = 0;
  ASSERT_EQ(source->GetAllocatedString(kOtherKey, &text, &length), S_OK);
  EXPECT_EQ(std::u16string(text), u"Tovra");
  // The length counts five characters and excludes the terminating zero.
  EXPECT_EQ(length, 5u);
  // GetAllocatedString hands back task memory that the caller owns.
  com::CoTaskMemFree(text);
  GUID key;
  PROPVARIANT item;
  PropVariantInit(&item);
  ASSERT_EQ(source->GetItemByIndex(1, &key, &item), S_OK);
  EXPECT_EQ(key, kOtherKey);
  EXPECT_EQ(item.vt, VT_LPWSTR);
  // This releases the string copy that GetItemByIndex placed in item.
  EXPECT_EQ(PropVariantClear(&item), S_OK);

  // The destination's own items go.
  const GUID kStale{0x99999999, 0, 0, {0}};
  ASSERT_EQ(target->SetUINT32(kStale, 1), S_OK);
  ASSERT_EQ(source->CopyAllItems(target.Get()), S_OK);
  // A null value pointer asks only whether the key exists.
  EXPECT_EQ(target->GetItem(kStale, nullptr), MF_E_ATTRIBUTENOTFOUND);
  BOOL equal = FALSE;
  // MATCH_ALL_ITEMS needs both stores to hold the same set of items.
  EXPECT_EQ(source->Compare(target.Get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &equal), S_OK);
  EXPECT_TRUE(equal);
  // The target now has one extra item, so MATCH_ALL_ITEMS fails but MATCH_OUR_ITEMS, which checks
  // only the source's items, still succeeds.
  ASSERT_EQ(target->SetUINT32(kStale, 1), S_OK);
  EXPECT_EQ(source->Compare(target.Get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &equal), S_OK);
  EXPECT_FALSE(equal);
  EXPECT_EQ(source->Compare(target.Get(), MF_ATTRIBUTES_MATCH_OUR_ITEMS, &equal), S_OK);
  EXPECT_TRUE(equal);
}

TEST(EventQueue, DeliversInOrderWaitsAndEndsWithShutdown) {
  ComPtr<IMFMediaEventQueue> queue;
  ASSERT_EQ(MFCreateEventQueue(queue.GetAddressOf()), S_OK);
  ComPtr<IMFMediaEvent> event;
  // With MF_EVENT_FLAG_NO_WAIT an empty queue answers at once instead of blocking.
  EXPECT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()), MF_E_NO_EVENTS_AVAILABLE);

  ComPtr<IMFAttributes> object;
  ASSERT_EQ(MFCreateAttributes(object.GetAddressOf(), 1), S_OK);
  ASSERT_EQ(queue->QueueEventParamUnk(MENewStream, GUID_NULL, S_OK, object.Get()), S_OK);
  ASSERT_EQ(queue->QueueEventParamVar(MEError, GUID_NULL, E_FAIL, nullptr), S_OK);
  // Flags 0 could block, but two events are already queued, and they come out in the order they
  // were put in.
  ASSERT_EQ(queue->GetEvent(0, event.GetAddressOf()), S_OK);
  MediaEventType type = 0;
  event->GetType(&type);
  EXPECT_EQ(type, MENewStream);
  PROPVARIANT value;
  PropVariantInit(&value);
  ASSERT_EQ(event->GetValue(&value), S_OK);
  // QueueEventParamUnk carries the object as a VT_UNKNOWN value.
  EXPECT_EQ(value.vt, VT_UNKNOWN);
  PropVariantClear(&value);
  // ReleaseAndGetAddressOf drops the reference to the first event before the second is written.
  ASSERT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.ReleaseAndGetAddressOf()), S_OK);
  HRESULT status = S_OK;
  event->GetStatus(&status);
  // The event's status is the HRESULT passed to QueueEventParamVar.
  EXPECT_EQ(status, E_FAIL);

  // A blocking reader is woken by the shut-down.
  HRESULT waited = S_OK;
  std::thread reader([&] {
    ComPtr<IMFMediaEvent> none;
    waited = queue->GetEvent(0, none.GetAddressOf());
  });
  // The pause lets the reader block inside GetEvent before Shutdown, so the wake-up path is the
  // one tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(queue->Shutdown(), S_OK);
  reader.join();
  EXPECT_EQ(waited, MF_E_SHUTDOWN);
  // After Shutdown, queueing fails as well.
  EXPECT_EQ(queue->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr), MF_E_SHUTDOWN);
}

TEST(Descriptors, CloneSharesTheStreamsAndCopiesTheSelection) {
  ComPtr<IMFMediaType> type;
  ASSERT_EQ(MFCreateMediaType(type.GetAddressOf()), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  IMFMediaType* types[] = {type.Get()};
  ComPtr<IMFStreamDescriptor> stream;
  ASSERT_EQ(MFCreateStreamDescriptor(0, 1, types, stream.GetAddressOf()), S_OK);
  ComPtr<IMFMediaTypeHandler> handler;
  ASSERT_EQ(stream->GetMediaTypeHandler(handler.GetAddressOf()), S_OK);
  ComPtr<IMFMediaType> current;
  // No current type has been set yet.
  EXPECT_EQ(handler->GetCurrentMediaType(current.GetAddressOf()), MF_E_NOT_INITIALIZED);
  // Index 1 is past the single offered type.
  EXPECT_EQ(handler->GetMediaTypeByIndex(1, current.GetAddressOf()), MF_E_NO_MORE_TYPES);
  EXPECT_EQ(handler->IsMediaTypeSupported(type.Get(), nullptr), S_OK);

  IMFStreamDescriptor* streams[] = {stream.Get()};
  ComPtr<IMFPresentationDescriptor> pd, clone;
  ASSERT_EQ(MFCreatePresentationDescriptor(1, streams, pd.GetAddressOf()), S_OK);
  ASSERT_EQ(pd->SelectStream(0), S_OK);
  ASSERT_EQ(pd->Clone(clone.GetAddressOf()), S_OK);
  BOOL selected = FALSE;
  ComPtr<IMFStreamDescriptor> cloned_stream;
  ASSERT_EQ(clone->GetStreamDescriptorByIndex(0, &selected, cloned_stream.GetAddressOf()), S_OK);
  EXPECT_TRUE(selected);
  // The clone holds the same stream descriptor object and does not copy it.
  EXPECT_EQ(cloned_stream.Get(), stream.Get());
  // Selection belongs to each presentation descriptor, so deselecting in the clone leaves the
  // original's selection alone.
  ASSERT_EQ(clone->DeselectStream(0), S_OK);
  ASSERT_EQ(pd->GetStreamDescriptorByIndex(0, &selected, cloned_stream.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(selected) << "the original keeps its selection";
  // There is only one stream, so index 1 is out of range.
  EXPECT_EQ(pd->GetStreamDescriptorByIndex(1, &selected, cloned_stream.ReleaseAndGetAddressOf()), E_INVALIDARG);
}

}  // namespace
}  // namespace mf
