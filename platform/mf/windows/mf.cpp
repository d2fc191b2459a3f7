// What platform/mf declares beyond the SDK, on Windows: the message texts, and the virtual
// camera functions of mfsensorgroup.dll (Windows 11), which has no import library here.
#include "platform/mf/mf.h"

namespace mf {

const char* error_message(HRESULT hr) { return com::error_message(hr); }

HRESULT MFCreateVirtualCamera(MFVirtualCameraType type, MFVirtualCameraLifetime lifetime,
                              MFVirtualCameraAccess access, LPCWSTR friendly_name, LPCWSTR source_id,
                              const GUID* categories, com::ULONG category_count, IMFVirtualCamera** camera) {
  using Create = HRESULT(WINAPI*)(MFVirtualCameraType, MFVirtualCameraLifetime, MFVirtualCameraAccess, LPCWSTR,
                                  LPCWSTR, const GUID*, ULONG, IMFVirtualCamera**);
  // Loaded once and kept: the cameras it makes live in the process.
  static const Create create = [] {
    HMODULE module = LoadLibraryExW(L"mfsensorgroup.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return Create{};
    return reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(module, "MFCreateVirtualCamera")));
  }();
  if (camera == nullptr) return E_POINTER;
  *camera = nullptr;
  if (create == nullptr) return E_NOTIMPL;
  return create(type, lifetime, access, friendly_name, source_id, categories, category_count, camera);
}

}  // namespace mf
