// Test helpers for the media source: reading events with a deadline, choosing a format
// and waiting for the library to become unloadable.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "platform/mf/media_source.h"
#include "vcam/src/source/activate/camera_activate.h"
#include "vcam/src/source/frame_pump.h"

namespace vcam::testing {

// The next event of `generator`, or none when none arrives within `timeout` (or the queue
// is shut down).
inline com::ComPtr<mf::IMFMediaEvent> next_event(mf::IMFMediaEventGenerator* generator,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    com::ComPtr<mf::IMFMediaEvent> event;
    const com::HRESULT hr = generator->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf());
    if (hr == com::S_OK) return event;
    if (hr != mf::MF_E_NO_EVENTS_AVAILABLE || std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline mf::MediaEventType event_type(mf::IMFMediaEvent* event) {
  mf::MediaEventType type = 0;
  event->GetType(&type);
  return type;
}

// Sets the current type of stream 0 of `descriptor` to a new type with the given size and
// rate, and selects the stream. The new type is a copy of the offered type of that size and
// rate numerator (else of that size, else of the first type) with the size and rate set, and
// `subtype` when one is given.
inline com::HRESULT choose_format(mf::IMFPresentationDescriptor* descriptor, uint32_t width, uint32_t height,
                                  uint32_t numerator, uint32_t denominator = 1, const com::GUID* subtype = nullptr) {
  mf::BOOL selected = mf::FALSE;
  com::ComPtr<mf::IMFStreamDescriptor> stream;
  com::HRESULT hr = descriptor->GetStreamDescriptorByIndex(0, &selected, stream.GetAddressOf());
  if (com::failed(hr)) return hr;
  com::ComPtr<mf::IMFMediaTypeHandler> handler;
  if (com::failed(hr = stream->GetMediaTypeHandler(handler.GetAddressOf()))) return hr;
  com::ComPtr<mf::IMFMediaType> type;
  int best = -1;
  for (mf::DWORD i = 0;; ++i) {
    com::ComPtr<mf::IMFMediaType> offered;
    if (handler->GetMediaTypeByIndex(i, offered.GetAddressOf()) != com::S_OK) break;
    uint32_t w = 0, h = 0, n = 0, d = 0;
    mf::MFGetAttributeSize(offered.Get(), mf::MF_MT_FRAME_SIZE, &w, &h);
    mf::MFGetAttributeRatio(offered.Get(), mf::MF_MT_FRAME_RATE, &n, &d);
    const int score = (w == width && h == height ? 2 : 0) + (n == numerator ? 1 : 0);
    if (score > best) {
      best = score;
      type = offered;
    }
  }
  if (!type) return mf::MF_E_NO_MORE_TYPES;
  com::ComPtr<mf::IMFMediaType> chosen;
  if (com::failed(hr = mf::MFCreateMediaType(chosen.GetAddressOf()))) return hr;
  if (com::failed(hr = type->CopyAllItems(chosen.Get()))) return hr;
  mf::MFSetAttributeSize(chosen.Get(), mf::MF_MT_FRAME_SIZE, width, height);
  mf::MFSetAttributeRatio(chosen.Get(), mf::MF_MT_FRAME_RATE, numerator, denominator);
  if (subtype != nullptr) chosen->SetGUID(mf::MF_MT_SUBTYPE, *subtype);
  if (com::failed(hr = handler->SetCurrentMediaType(chosen.Get()))) return hr;
  return descriptor->SelectStream(0);
}

// Whether the library becomes unloadable within `timeout` (pumps end within about 50 ms
// of their source's shut-down).
inline bool becomes_unloadable(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (can_unload_now() != com::S_OK) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vcam::testing
