// The DXGI device manager: one Direct3D 11 device shared through handles, with exclusive
// locks for the components that need the device to themselves.
#include <atomic>
#include <map>
#include <optional>

#include "base/mutex.h"
#include "platform/mf/hooks.h"
#include "platform/mf/objects.h"
#include "platform/mf/stand_in.h"

namespace mf_impl {
namespace {

using mf::HANDLE;
using mf::REFIID;

// Each handle remembers the device generation it was opened under; `ResetDevice` raises the
// generation, so handles opened before it stay known but get MF_E_DXGI_NEW_VIDEO_DEVICE until
// closed and reopened. At most one handle holds the device lock at a time.
class DeviceManager final : public com::Object<mf::IMFDXGIDeviceManager> {
 public:
  explicit DeviceManager(mf::UINT32 token) : token_(token) {}

  HRESULT ResetDevice(mf::IUnknown* device, mf::UINT32 reset_token) override {
    // The token must be the one `MFCreateDXGIDeviceManager` handed out with this manager.
    if (device == nullptr || reset_token != token_) return mf::E_INVALIDARG;
    ComPtr<d3d11::ID3D11Device> d3d_device;
    HRESULT hr = device->QueryInterface(d3d_device.ReleaseAndGetAddressOf());
    if (mf::failed(hr)) return hr;
    if (!d3d_device) return mf::E_POINTER;
    base::MutexLock lock(mutex_);
    device_ = std::move(d3d_device);
    // Raising the generation makes every existing handle stale; the lock is dropped and waiters
    // are woken so they can see that through `test` and return.
    ++generation_;
    locked_by_.reset();
    unlocked_.notify_all();
    return mf::S_OK;
  }

  HRESULT OpenDeviceHandle(HANDLE* handle) override {
    if (handle == nullptr) return mf::E_POINTER;
    base::MutexLock lock(mutex_);
    if (!device_) return mf::MF_E_DXGI_DEVICE_NOT_INITIALIZED;
    // Ids start at 1 and only grow, so a closed handle's id is never handed out again; the handle
    // value is the id itself.
    const uintptr_t id = next_handle_++;
    handles_[id] = generation_;
    *handle = reinterpret_cast<HANDLE>(id);
    return mf::S_OK;
  }

  HRESULT CloseDeviceHandle(HANDLE handle) override {
    base::MutexLock lock(mutex_);
    const uintptr_t id = reinterpret_cast<uintptr_t>(handle);
    if (handles_.erase(id) == 0) return mf::E_HANDLE;
    // Closing the lock holder releases the lock; otherwise threads blocked in `LockDevice` would
    // never be woken.
    if (locked_by_ == id) {
      locked_by_.reset();
      unlocked_.notify_all();
    }
    return mf::S_OK;
  }

  HRESULT TestDevice(HANDLE handle) override {
    base::MutexLock lock(mutex_);
    return test(reinterpret_cast<uintptr_t>(handle));
  }

  HRESULT GetVideoService(HANDLE handle, REFIID iid, void** out) override {
    if (out == nullptr) return mf::E_POINTER;
    *out = nullptr;
    base::MutexLock lock(mutex_);
    HRESULT hr = test(reinterpret_cast<uintptr_t>(handle));
    if (hr != mf::S_OK) return hr;
    return query_device(iid, out);
  }

  HRESULT LockDevice(HANDLE handle, REFIID iid, void** out, mf::BOOL block) override {
    if (out == nullptr) return mf::E_POINTER;
    *out = nullptr;
    const uintptr_t id = reinterpret_cast<uintptr_t>(handle);
    base::MutexLock lock(mutex_);
    // The handle is tested again after every wake, because a reset or close may have happened
    // while waiting. A handle that already holds the lock may lock again.
    for (;;) {
      HRESULT hr = test(id);
      if (hr != mf::S_OK) return hr;
      if (!locked_by_ || *locked_by_ == id) break;
      if (!block) return mf::MF_E_DXGI_VIDEO_DEVICE_LOCKED;
      unlocked_.wait(lock);
    }
    HRESULT hr = query_device(iid, out);
    // The lock is recorded only when the device gave the requested interface.
    if (mf::succeeded(hr)) locked_by_ = id;
    return hr;
  }

  HRESULT UnlockDevice(HANDLE handle, mf::BOOL /*save_state*/) override {
    base::MutexLock lock(mutex_);
    // Only the holder may unlock; with nobody holding the lock the comparison fails and the answer
    // is E_INVALIDARG.
    if (locked_by_ != reinterpret_cast<uintptr_t>(handle)) return mf::E_INVALIDARG;
    locked_by_.reset();
    unlocked_.notify_all();
    return mf::S_OK;
  }

 private:
  HRESULT test(uintptr_t id) const REQUIRES(mutex_) {
    auto it = handles_.find(id);
    if (it == handles_.end()) return mf::E_HANDLE;
    // Example: a handle opened at generation 1 after one reset (generation 2) gets
    // MF_E_DXGI_NEW_VIDEO_DEVICE.
    return it->second == generation_ ? mf::S_OK : mf::MF_E_DXGI_NEW_VIDEO_DEVICE;
  }

  HRESULT query_device(REFIID iid, void** out) const REQUIRES(mutex_) {
    return device_->QueryInterface(iid, out);
  }

  const mf::UINT32 token_;
  base::Mutex mutex_;
  base::CondVar unlocked_;
  ComPtr<d3d11::ID3D11Device> device_ GUARDED_BY(mutex_);
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  std::map<uintptr_t, uint64_t> handles_ GUARDED_BY(mutex_);  // handle id to device generation
  uintptr_t next_handle_ GUARDED_BY(mutex_) = 1;
  std::optional<uintptr_t> locked_by_ GUARDED_BY(mutex_);
};

// Process-wide counter: each created manager takes the next value as its reset token.
std::atomic<mf::UINT32> next_token{0x5EED};

}  // namespace
}  // namespace mf_impl

namespace mf {

HRESULT MFCreateDXGIDeviceManager(UINT32* reset_token, IMFDXGIDeviceManager** manager) {
  if (reset_token == nullptr || manager == nullptr) return E_POINTER;
  *manager = nullptr;
  // A forced result returns before any token is taken or manager made.
  if (HRESULT forced = mf_impl::intercept(stand_in::Call::MFCreateDXGIDeviceManager); forced != S_OK) {
    return forced;
  }
  *reset_token = mf_impl::next_token.fetch_add(1, std::memory_order_relaxed);
  *manager = new mf_impl::DeviceManager(*reset_token);
  return S_OK;
}

}  // namespace mf
