// The COM basics that the Direct3D 11 and Media Foundation layers share: result codes,
// GUIDs, the base interface every object of both implements, and the owning interface
// pointer. On Windows they are the SDK's (platform/com/windows/com.h); on Linux the stand-in's
// own declarations below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#if defined(_WIN32)
#include "platform/com/windows/com.h"
#else
namespace com {

// ---------------------------------------------------------------------------------------
// Calling convention

// The platform's calling convention for interface methods and exported entry points.
#define COM_CALL

// ---------------------------------------------------------------------------------------
// Basic types

// Signed, as the platform's: success is a result of 0 or more.
using HRESULT = int32_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using BOOL = int32_t;
// A unit of the platform's wide text (UTF-16); wchar_t on Windows.
using WCHAR = char16_t;
#define COM_TEXT(text) u##text
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// ---------------------------------------------------------------------------------------
// Result codes

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);


// ---------------------------------------------------------------------------------------
// GUIDs

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
      if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
  }
  friend constexpr bool operator<(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i) {
      if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    }
    return false;
  }
};
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;
using IID = GUID;
using CLSID = GUID;

inline constexpr GUID GUID_NULL{};

// ---------------------------------------------------------------------------------------
// Interfaces and reference counting

inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The base of every interface: a reference count and interface queries by GUID (each
// interface names its own in `kIid`, and the interface it extends, if not IUnknown, in
// `BaseInterface`; `iid_of` and `BaseOf` below read them). `QueryInterface` answers S_OK with a new reference,
// or E_NOINTERFACE with a null pointer. The methods are in the platform's order, so an
// object made here can be driven through the platform's own definition.
class IUnknown {
 public:
  static constexpr const IID& kIid = IID_IUnknown;
  virtual HRESULT COM_CALL QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG COM_CALL AddRef() = 0;
  virtual ULONG COM_CALL Release() = 0;

  template <typename T>
  HRESULT QueryInterface(T** out) {
    return QueryInterface(T::kIid, reinterpret_cast<void**>(out));
  }

 protected:
  ~IUnknown() = default;
};

// The identifier of interface `T`.
template <typename T>
constexpr const IID& iid_of() {
  return T::kIid;
}

// The interface `Interface` extends, or void for IUnknown's direct children.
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
#endif

namespace com {

// ---------------------------------------------------------------------------------------
// Results

constexpr bool succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool failed(HRESULT hr) { return hr < 0; }

// A short description of a result code, as the system's message table gives it; empty for
// codes it has no text for.
const char* error_message(HRESULT hr);

// Runs the body of a method of a stand-in's object, or of a stand-in's function. The
// platform answers every failure with a result code and never lets a C++ exception reach its
// caller: a failed allocation answers E_OUTOFMEMORY, any other exception E_FAIL.
template <typename Body>
HRESULT exception_barrier(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// ---------------------------------------------------------------------------------------
// GUIDs and texts

// Whether a GUID passed by reference sits at address 0: hosts written in C pass REFIID and
// REFCLSID as pointers, and a null one must be answered with E_POINTER rather than read.
// Called with the reference's address (`is_null_guid(&iid)`), which binds no new reference;
// the barrier keeps the compiler from assuming that address is never null.
inline bool is_null_guid(const GUID* guid) {
  auto address = reinterpret_cast<uintptr_t>(guid);
  asm("" : "+r"(address));
  return address == 0;
}

// The "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" form, upper case.
struct GuidText {
  char text[39];
};
GuidText guid_text(const GUID& guid);

// A zero-terminated UTF-16 text (the platform's wide strings) as UTF-8; none for null or for
// a lone surrogate.
std::optional<std::string> utf8_from_wide(const WCHAR* text);

// ---------------------------------------------------------------------------------------
// Interface pointers

// An owning interface pointer: copying adds a reference, dropping releases it.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference to `ptr`.
  explicit ComPtr(T* ptr) : ptr_(ptr) {
    if (ptr_) ptr_->AddRef();
  }
  ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ComPtr& operator=(const ComPtr& other) {
    ComPtr(other).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }
  ~ComPtr() { Reset(); }

  T* Get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Releases the current reference and gives the slot to a call that fills it.
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &ptr_;
  }
  T** GetAddressOf() { return &ptr_; }
  void Reset() {
    if (ptr_) {
      T* old = ptr_;
      ptr_ = nullptr;
      old->Release();
    }
  }
  // Takes over a reference that the caller owns.
  void Attach(T* ptr) {
    Reset();
    ptr_ = ptr;
  }
  T* Detach() {
    T* ptr = ptr_;
    ptr_ = nullptr;
    return ptr;
  }
  template <typename U>
  HRESULT As(ComPtr<U>* out) const {
    if (!ptr_) return E_POINTER;
    return ptr_->QueryInterface(out->ReleaseAndGetAddressOf());
  }
  void swap(ComPtr& other) noexcept {
    T* tmp = ptr_;
    ptr_ = other.ptr_;
    other.ptr_ = tmp;
  }

 private:
  T* ptr_ = nullptr;
};

}  // namespace com
