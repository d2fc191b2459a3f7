// The COM server's class: the class factory (`CameraClassFactory`) and the activation
// object it makes (`CameraActivate`), whose `ActivateObject` builds the live media source
// on first use and hands out that same source until `ShutdownObject` or `DetachObject`.
//
// Threads: the camera service may call any method from any of its threads, in parallel.
// The activation object's source slot is one mutex held across the whole of
// `ActivateObject`, `ShutdownObject` and `DetachObject`, so two parallel activations build
// one source.
#pragma once

#include "vcam/src/source/shared.h"

namespace vcam {

// The class id under which the desktop program registers the virtual camera.
inline constexpr com::CLSID kCameraSourceClsid{
    0xC6A2DE11, 0x7726, 0x428F, {0x9E, 0xF4, 0xC5, 0xF8, 0x6D, 0x12, 0xA1, 0x03}};

// A new class factory; `out` gets its interface `iid` (E_NOINTERFACE destroys it again).
HRESULT create_class_factory(const com::IID& iid, void** out);

// The exports of the library, with pointer arguments as a host written in C passes them.
HRESULT get_class_object(const com::CLSID* clsid, const com::IID* iid, void** out);
HRESULT can_unload_now();

}  // namespace vcam
