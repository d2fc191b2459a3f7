// The virtual-camera registrar: session cameras of the current user, kept as files in the
// per-user registry while they are started.
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/mf/camera_registry.h"
#include "platform/mf/mf.h"
#include "platform/mf/objects.h"
#include "platform/mf/stand_in.h"

namespace mf_impl {
namespace {

namespace fs = std::filesystem;
namespace registry = mf::camera_registry;
using mf::stand_in::Call;

constexpr HRESULT kPathNotFound = 0x80070003;  // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)

// S_OK when `clsid` has a registration naming a plug-in.
HRESULT class_registered(const fs::path& folder, const mf::CLSID& clsid) {
  auto plugin = registry::read_class_registration(folder, clsid);
  if (!plugin) return mf::E_FAIL;
  return *plugin ? mf::S_OK : mf::REGDB_E_CLASSNOTREG;
}

class VirtualCamera final : public RefCounted<mf::IMFVirtualCamera> {
 public:
  VirtualCamera(fs::path folder, std::string name, mf::CLSID source)
      : folder_(std::move(folder)), name_(std::move(name)), source_(source) {}

  HRESULT QueryInterface(mf::REFIID iid, void** out) override {
    if (out == nullptr) return mf::E_POINTER;
    if (iid == mf::IID_IUnknown || iid == mf::IID_IMFVirtualCamera) {
      AddRef();
      *out = static_cast<mf::IMFVirtualCamera*>(this);
      return mf::S_OK;
    }
    *out = nullptr;
    return mf::E_NOINTERFACE;
  }

  HRESULT Start(mf::IMFAsyncCallback* callback) override {
    if (HRESULT forced = forced_result(Call::VirtualCameraStart); forced != mf::S_OK) return forced;
    if (callback != nullptr) return mf::E_NOTIMPL;
    std::lock_guard lock(mutex_);
    if (shut_down_) return mf::MF_E_SHUTDOWN;
    if (HRESULT hr = class_registered(folder_, source_); mf::failed(hr)) return hr;
    if (!registry::write_session_camera(folder_, {name_, source_, getpid()})) return mf::E_ACCESSDENIED;
    started_ = true;
    return mf::S_OK;
  }

  HRESULT Stop() override {
    if (HRESULT forced = forced_result(Call::VirtualCameraStop); forced != mf::S_OK) return forced;
    std::lock_guard lock(mutex_);
    if (shut_down_) return mf::MF_E_SHUTDOWN;
    return stop_locked();
  }

  HRESULT Remove() override { return Stop(); }

  HRESULT Shutdown() override {
    if (HRESULT forced = forced_result(Call::VirtualCameraShutdown); forced != mf::S_OK) return forced;
    std::lock_guard lock(mutex_);
    if (shut_down_) return mf::MF_E_SHUTDOWN;
    shut_down_ = true;
    return stop_locked();
  }

 private:
  // A session camera ends with its last reference.
  ~VirtualCamera() override {
    std::lock_guard lock(mutex_);
    stop_locked();
  }

  HRESULT stop_locked() {
    if (!started_) return mf::S_OK;
    started_ = false;
    return registry::remove_session_camera(folder_, source_, getpid()) ? mf::S_OK : mf::E_ACCESSDENIED;
  }

  const fs::path folder_;
  const std::string name_;
  const mf::CLSID source_;
  std::mutex mutex_;
  bool started_ = false;    // guarded by mutex_
  bool shut_down_ = false;  // guarded by mutex_
};

}  // namespace
}  // namespace mf_impl

namespace mf {

HRESULT MFCreateVirtualCamera(MFVirtualCameraType type, MFVirtualCameraLifetime lifetime,
                              MFVirtualCameraAccess access, LPCWSTR friendly_name, LPCWSTR source_id,
                              const GUID* categories, uint32_t category_count, IMFVirtualCamera** camera) {
  if (HRESULT forced = mf_impl::forced_result(stand_in::Call::MFCreateVirtualCamera); forced != S_OK) return forced;
  if (camera == nullptr) return E_POINTER;
  *camera = nullptr;
  if (type != MFVirtualCameraType_SoftwareCameraSource) return E_INVALIDARG;
  if (lifetime != MFVirtualCameraLifetime_Session || access != MFVirtualCameraAccess_CurrentUser) return E_NOTIMPL;
  if (category_count > 0 && categories == nullptr) return E_INVALIDARG;
  std::optional<std::string> name = com::utf8_from_wide(friendly_name);
  std::optional<std::string> id = com::utf8_from_wide(source_id);
  if (!name || name->empty() || name->find_first_of("\r\n") != std::string::npos || !id) return E_INVALIDARG;
  std::optional<GUID> source = camera_registry::parse_guid(*id);
  if (!source) return E_INVALIDARG;
  std::optional<std::filesystem::path> folder = camera_registry::registry_folder();
  if (!folder) return mf_impl::kPathNotFound;
  if (HRESULT hr = mf_impl::class_registered(*folder, *source); failed(hr)) return hr;
  *camera = new mf_impl::VirtualCamera(*folder, *name, *source);
  return S_OK;
}

}  // namespace mf
