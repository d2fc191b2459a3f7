// The COM basics of platform/com/com.h on Windows: the SDK's own, in namespace com.
#pragma once

#include "platform/com/windows/sdk.h"

#define COM_CALL STDMETHODCALLTYPE

namespace com {

using ::BOOL;
using ::DWORD;
using ::FALSE;
using ::HRESULT;
using ::TRUE;
using ::ULONG;
using ::WCHAR;
// A wide text literal of the platform's kind.
#define COM_TEXT(text) L##text

using ::CLASS_E_CLASSNOTAVAILABLE;
using ::CLASS_E_NOAGGREGATION;
using ::CO_E_NOTINITIALIZED;
using ::E_ACCESSDENIED;
using ::E_FAIL;
using ::E_HANDLE;
using ::E_INVALIDARG;
using ::E_NOINTERFACE;
using ::E_NOTIMPL;
using ::E_OUTOFMEMORY;
using ::E_POINTER;
using ::E_UNEXPECTED;
using ::REGDB_E_CLASSNOTREG;
using ::RPC_E_CHANGED_MODE;
using ::S_FALSE;
using ::S_OK;

using ::CLSID;
using ::GUID;
using ::GUID_NULL;
using ::IID;
using ::IID_IUnknown;
using ::IUnknown;
using ::REFCLSID;
using ::REFGUID;
using ::REFIID;

// The identifier of interface `T`: the SDK's `__uuidof`, or the `kIid` of an interface the
// system declares itself.
template <typename T>
const IID& iid_of() {
  if constexpr (requires { T::kIid; }) {
    return T::kIid;
  } else {
    return __uuidof(T);
  }
}

// The interface `Interface` extends, or void for IUnknown's direct children. The SDK's
// interfaces do not name their base: COM_INTERFACE_BASE gives it for each SDK interface the
// system implements (in the platform headers' Windows variants); the system's own interfaces
// name it as `BaseInterface`.
template <typename Interface>
struct BaseOf {
  using type = void;
};
template <typename Interface>
  requires requires { typename Interface::BaseInterface; }
struct BaseOf<Interface> {
  using type = typename Interface::BaseInterface;
};

}  // namespace com

// Names the base of an SDK interface for com::BaseOf (at global scope).
#define COM_INTERFACE_BASE(Interface, Base) \
  template <>                               \
  struct com::BaseOf<::Interface> {         \
    using type = ::Base;                    \
  };
