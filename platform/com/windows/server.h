// What platform/com/server.h declares, on Windows: the SDK's own, in namespace com.
#pragma once

#include "platform/com/windows/com.h"

namespace com {

using ::AGILEREFERENCE_DEFAULT;
using ::AGILEREFERENCE_DELAYEDMARSHAL;
using ::AgileReferenceOptions;
using ::BaseTrust;
using ::CAUB;
// mingw-w64 10's libuuid gives this class {0000001C-...}; the system's free-threaded marshaler
// names {0000033A-...}, as the SDK declares it.
inline constexpr CLSID CLSID_InProcFreeMarshaler{
    0x0000033A, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
using ::CoCreateFreeThreadedMarshaler;
using ::CoTaskMemAlloc;
using ::CoTaskMemFree;
using ::FullTrust;
using ::HSTRING;
using ::HSTRING__;
using ::IAgileObject;
using ::IAgileReference;
using ::IClassFactory;
using ::IID_IAgileObject;
using ::IID_IAgileReference;
using ::IID_IClassFactory;
using ::IID_IInspectable;
using ::IID_IMarshal;
using ::IID_IWeakReference;
using ::IID_IWeakReferenceSource;
using ::IInspectable;
using ::IMarshal;
using ::IStream;
using ::IWeakReference;
using ::IWeakReferenceSource;
using ::LARGE_INTEGER;
using ::LONGLONG;
using ::LPCWSTR;
using ::LPVOID;
using ::LPWSTR;
using ::PartialTrust;
using ::PROPVARIANT;
using ::PropVariantClear;
using ::PropVariantCopy;
using ::PropVariantInit;
using ::REFPROPVARIANT;
using ::TrustLevel;
using ::ULARGE_INTEGER;
using ::ULONG;
using ::ULONGLONG;
using ::VARENUM;
using ::VARTYPE;
using ::VT_BOOL;
using ::VT_CLSID;
using ::VT_EMPTY;
using ::VT_I8;
using ::VT_LPWSTR;
using ::VT_R8;
using ::VT_UI1;
using ::VT_UI4;
using ::VT_UI8;
using ::VT_UNKNOWN;
using ::VT_VECTOR;
using ::WCHAR;
using ::WORD;

// The system's RoGetAgileReference from ole32.dll, looked up at the first call rather than
// imported: Wine's ole32.dll lacks it, and a program that imported it would end at the first
// call. There an agile reference through the global interface table takes its place.
HRESULT RoGetAgileReference(AgileReferenceOptions options, REFIID iid, IUnknown* object,
                            IAgileReference** reference);

}  // namespace com
