// What an in-process COM server implements and calls beyond `IUnknown`: the class factory,
// the Windows Runtime base interfaces (`IInspectable`, weak references), agility (the
// free-threaded marshaler, agile references), task memory and the PROPVARIANT subset that
// Media Foundation passes values in.
//
// Interfaces declare their methods in the platform's order with its calling convention, so
// an object made against these declarations can be driven by a host built against the
// platform's own; on Windows they are the SDK's (platform/com/windows/server.h). On Linux there
// are no apartments: the free-threaded marshaler and agile
// references keep an object usable from every thread, which is what they promise there.
//
// Threads: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"

#if defined(_WIN32)
#include "platform/com/windows/server.h"
#else
namespace com {

using WORD = uint16_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using LPVOID = void*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;

// ---------------------------------------------------------------------------------------
// Task memory

// Memory that crosses an interface: whoever receives it frees it with `CoTaskMemFree`.
void* CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void* memory);

// ---------------------------------------------------------------------------------------
// PROPVARIANT subset (the value types of attribute stores and events)

enum VARENUM : uint16_t {
  VT_EMPTY = 0,
  VT_R8 = 5,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_UI1 = 17,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_LPWSTR = 31,
  VT_CLSID = 72,
  VT_VECTOR = 0x1000,
};
using VARTYPE = uint16_t;

union LARGE_INTEGER {
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  ULONGLONG QuadPart;
};
// A counted array of bytes (VT_VECTOR | VT_UI1).
struct CAUB {
  ULONG cElems;
  uint8_t* pElems;
};

// A tagged value. Owned parts (string, GUID and bytes from task memory, a reference to the
// object) are freed by `PropVariantClear`. Initialise with `PropVariantInit` or `{}`.
struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    ULONG ulVal;
    LARGE_INTEGER hVal;
    ULARGE_INTEGER uhVal;
    double dblVal;
    int16_t boolVal;
    CLSID* puuid;
    LPWSTR pwszVal;
    IUnknown* punkVal;
    CAUB caub;
  };
};
using REFPROPVARIANT = const PROPVARIANT&;

void PropVariantInit(PROPVARIANT* value);
// Frees what the value owns and empties it; E_INVALIDARG for a type outside the subset.
HRESULT PropVariantClear(PROPVARIANT* value);
// A deep copy into `destination` (which is overwritten without being cleared).
HRESULT PropVariantCopy(PROPVARIANT* destination, const PROPVARIANT* source);

// ---------------------------------------------------------------------------------------
// Interface identifiers

inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMarshal{0x00000003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IWeakReference{0x00000037, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IWeakReferenceSource{
    0x00000038, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IAgileObject{0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};
inline constexpr IID IID_IInspectable{0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
inline constexpr IID IID_IAgileReference{0xC03F6A43, 0x65A4, 0x9818, {0x98, 0x7E, 0xE0, 0xB8, 0x10, 0xD2, 0xA6, 0xF2}};
// The class the free-threaded marshaler names as its unmarshaler.
inline constexpr CLSID CLSID_InProcFreeMarshaler{
    0x0000033A, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---------------------------------------------------------------------------------------
// Interfaces

class IClassFactory : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IClassFactory;
  virtual HRESULT COM_CALL CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT COM_CALL LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// A marker: the object may be used from any apartment without marshalling.
class IAgileObject : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IAgileObject;

 protected:
  ~IAgileObject() = default;
};

struct HSTRING__;
using HSTRING = HSTRING__*;
enum TrustLevel : uint32_t { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

class IInspectable : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IInspectable;
  // `iids` is task memory the caller frees.
  virtual HRESULT COM_CALL GetIids(ULONG* count, IID** iids) = 0;
  virtual HRESULT COM_CALL GetRuntimeClassName(HSTRING* name) = 0;
  virtual HRESULT COM_CALL GetTrustLevel(TrustLevel* level) = 0;

 protected:
  ~IInspectable() = default;
};

class IWeakReference : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IWeakReference;
  // The object as `iid` while it lives (S_OK with a new reference); S_OK with null once it
  // has gone.
  virtual HRESULT COM_CALL Resolve(REFIID iid, IInspectable** object) = 0;

 protected:
  ~IWeakReference() = default;
};

class IWeakReferenceSource : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IWeakReferenceSource;
  virtual HRESULT COM_CALL GetWeakReference(IWeakReference** reference) = 0;

 protected:
  ~IWeakReferenceSource() = default;
};

class IStream;

class IMarshal : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMarshal;
  virtual HRESULT COM_CALL GetUnmarshalClass(REFIID iid, void* object, DWORD destination_context,
                                             void* reserved, DWORD flags, CLSID* clsid) = 0;
  virtual HRESULT COM_CALL GetMarshalSizeMax(REFIID iid, void* object, DWORD destination_context,
                                             void* reserved, DWORD flags, DWORD* size) = 0;
  virtual HRESULT COM_CALL MarshalInterface(IStream* stream, REFIID iid, void* object, DWORD destination_context,
                                            void* reserved, DWORD flags) = 0;
  virtual HRESULT COM_CALL UnmarshalInterface(IStream* stream, REFIID iid, void** out) = 0;
  virtual HRESULT COM_CALL ReleaseMarshalData(IStream* stream) = 0;
  virtual HRESULT COM_CALL DisconnectObject(DWORD reserved) = 0;

 protected:
  ~IMarshal() = default;
};

class IAgileReference : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IAgileReference;
  virtual HRESULT COM_CALL Resolve(REFIID iid, void** out) = 0;

 protected:
  ~IAgileReference() = default;
};

// ---------------------------------------------------------------------------------------
// Agility

// The free-threaded marshaler aggregated by `outer`: `marshal` gets its inner (owning)
// IUnknown; its IMarshal answers AddRef, Release and QueryInterface through `outer`.
// Cross-apartment marshalling does not exist here, so only `GetUnmarshalClass` and
// `GetMarshalSizeMax` answer; the other IMarshal methods answer E_NOTIMPL.
HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshal);

enum AgileReferenceOptions : uint32_t { AGILEREFERENCE_DEFAULT = 0, AGILEREFERENCE_DELAYEDMARSHAL = 1 };

// A reference to `object` that can be resolved on any thread; it holds the object.
HRESULT RoGetAgileReference(AgileReferenceOptions options, REFIID iid, IUnknown* object,
                            IAgileReference** reference);

}  // namespace com
#endif
