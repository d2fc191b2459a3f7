// The two entry points of the plug-in; everything else stays inside it (exports.map on Linux,
// exports.def on Windows).
#include "vcam/src/source/activate/camera_activate.h"

#if defined(_WIN32)

// As the SDK declares them (combaseapi.h); a C host's null REFCLSID or REFIID arrives as a null
// address, which the class object's checks answer.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out) {
  return vcam::get_class_object(&clsid, &iid, out);
}

STDAPI DllCanUnloadNow() { return vcam::can_unload_now(); }

#else

extern "C" {

__attribute__((visibility("default"))) com::HRESULT COM_CALL DllGetClassObject(const com::CLSID* clsid,
                                                                               const com::IID* iid, void** out) {
  return vcam::get_class_object(clsid, iid, out);
}

__attribute__((visibility("default"))) com::HRESULT COM_CALL DllCanUnloadNow() { return vcam::can_unload_now(); }

}  // extern "C"

#endif
