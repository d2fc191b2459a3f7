// Test helpers for the media source: reading events with a deadline, choosing a format,
// waiting for the library to become unloadable, and a camera service's sample allocator.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/com/object.h"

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

// A sample allocator as a camera service gives a source: samples of one buffer over a new
// texture of `device`, at most `capacity` of them in all. Each comes with a token on it, as a
// sample that an allocator hands out again may.
class FakeAllocator final : public com::Object<mf::IMFVideoSampleAllocatorEx> {
 public:
  FakeAllocator(com::ComPtr<d3d11::ID3D11Device> device, size_t capacity)
      : device_(std::move(device)), capacity_(capacity) {}

  // Whether `texture` is one of the allocator's.
  bool made(d3d11::ID3D11Texture2D* texture) {
    base::MutexLock lock(mutex_);
    return std::find(textures_.begin(), textures_.end(), texture) != textures_.end();
  }
  size_t allocated() {
    base::MutexLock lock(mutex_);
    return textures_.size();
  }
  // The frame size of the last initialisation; 0 x 0 before any.
  std::pair<uint32_t, uint32_t> size() {
    base::MutexLock lock(mutex_);
    return size_;
  }

  // IMFVideoSampleAllocator
  com::HRESULT COM_CALL SetDirectXManager(com::IUnknown*) override { return com::S_OK; }
  com::HRESULT COM_CALL UninitializeSampleAllocator() override { return com::S_OK; }
  com::HRESULT COM_CALL InitializeSampleAllocator(mf::DWORD count, mf::IMFMediaType* type) override {
    return InitializeSampleAllocatorEx(count, count, nullptr, type);
  }
  com::HRESULT COM_CALL AllocateSample(mf::IMFSample** out) override {
    *out = nullptr;
    {
      base::MutexLock lock(mutex_);
      if (textures_.size() >= capacity_) return mf::MF_E_SAMPLEALLOCATOR_EMPTY;
    }
    const auto [width, height] = size();
    d3d11::D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = d3d11::DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = d3d11::D3D11_USAGE_DEFAULT;
    desc.BindFlags = d3d11::D3D11_BIND_SHADER_RESOURCE | d3d11::D3D11_BIND_RENDER_TARGET;
    com::ComPtr<d3d11::ID3D11Texture2D> texture;
    com::HRESULT hr = device_->CreateTexture2D(&desc, nullptr, texture.GetAddressOf());
    if (com::failed(hr)) return hr;
    com::ComPtr<mf::IMFMediaBuffer> buffer;
    if (com::failed(hr = mf::MFCreateDXGISurfaceBuffer(mf::IID_ID3D11Texture2D, texture.Get(), 0, mf::FALSE,
                                                      buffer.GetAddressOf()))) {
      return hr;
    }
    com::ComPtr<mf::IMFSample> sample;
    if (com::failed(hr = mf::MFCreateSample(sample.GetAddressOf()))) return hr;
    sample->AddBuffer(buffer.Get());
    com::ComPtr<mf::IMFAttributes> stale;
    mf::MFCreateAttributes(stale.GetAddressOf(), 1);
    sample->SetUnknown(mf::MFSampleExtension_Token, stale.Get());
    base::MutexLock lock(mutex_);
    textures_.push_back(texture.Get());
    kept_.push_back(texture);
    *out = sample.Detach();
    return com::S_OK;
  }
  // IMFVideoSampleAllocatorEx
  com::HRESULT COM_CALL InitializeSampleAllocatorEx(mf::DWORD, mf::DWORD, mf::IMFAttributes*,
                                                    mf::IMFMediaType* type) override {
    uint32_t width = 0, height = 0;
    if (com::failed(mf::MFGetAttributeSize(type, mf::MF_MT_FRAME_SIZE, &width, &height))) {
      return mf::MF_E_INVALIDMEDIATYPE;
    }
    base::MutexLock lock(mutex_);
    size_ = {width, height};
    return com::S_OK;
  }

 private:
  const com::ComPtr<d3d11::ID3D11Device> device_;
  const size_t capacity_;
  base::Mutex mutex_;
  std::pair<uint32_t, uint32_t> size_ GUARDED_BY(mutex_){0, 0};
  std::vector<d3d11::ID3D11Texture2D*> textures_ GUARDED_BY(mutex_);
  // Kept, so that no later texture takes the address of one that went.
  std::vector<com::ComPtr<d3d11::ID3D11Texture2D>> kept_ GUARDED_BY(mutex_);
};

}  // namespace vcam::testing
