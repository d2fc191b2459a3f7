// The two entry points of the plug-in; everything else stays inside it (exports.map).
#include "vcam/src/source/activate/camera_activate.h"

extern "C" {

__attribute__((visibility("default"))) com::HRESULT COM_CALL DllGetClassObject(const com::CLSID* clsid,
                                                                               const com::IID* iid, void** out) {
  return vcam::get_class_object(clsid, iid, out);
}

__attribute__((visibility("default"))) com::HRESULT COM_CALL DllCanUnloadNow() { return vcam::can_unload_now(); }

}  // extern "C"
