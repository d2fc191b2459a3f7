// The system's message texts of result codes and its agile references, on Windows.
#include <atomic>
#include <new>
#include <string>

#include "platform/com/com.h"
#include "platform/com/server.h"

namespace com {

namespace {

// An agile reference through the global interface table, for a system whose ole32.dll lacks
// RoGetAgileReference (Wine's): the object is registered at once, as AGILEREFERENCE_DEFAULT
// marshals it at once, and a thread of any apartment resolves it.
class TableReference final : public IAgileReference, public IAgileObject {
 public:
  static HRESULT make(REFIID iid, IUnknown* object, IAgileReference** reference) {
    IGlobalInterfaceTable* table = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&table));
    if (FAILED(hr)) return hr;
    DWORD cookie = 0;
    hr = table->RegisterInterfaceInGlobal(object, iid, &cookie);
    if (FAILED(hr)) {
      table->Release();
      return hr;
    }
    auto* made = new (std::nothrow) TableReference(table, cookie, iid);
    if (made == nullptr) {
      table->RevokeInterfaceFromGlobal(cookie);
      table->Release();
      return E_OUTOFMEMORY;
    }
    *reference = made;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IAgileReference) {
      *out = static_cast<IAgileReference*>(this);
    } else if (iid == IID_IAgileObject) {
      *out = static_cast<IAgileObject*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Resolve(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IUnknown* object = nullptr;
    HRESULT hr = table_->GetInterfaceFromGlobal(cookie_, iid_, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) return hr;
    hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }

 private:
  TableReference(IGlobalInterfaceTable* table, DWORD cookie, const IID& iid)
      : table_(table), cookie_(cookie), iid_(iid) {}
  ~TableReference() {
    table_->RevokeInterfaceFromGlobal(cookie_);
    table_->Release();
  }

  std::atomic<ULONG> references_{1};
  IGlobalInterfaceTable* const table_;
  const DWORD cookie_;
  const IID iid_;
};

// The text FormatMessage gives for `hr` from `module` (or the system's table), without the
// line break it ends with; empty when it has none.
std::string message_text(HRESULT hr, HMODULE module) {
  char* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  const DWORD length = FormatMessageA(flags, module, static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                      reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text.assign(buffer, length);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

const char* error_message(HRESULT hr) {
  // Media Foundation's codes (facility 0xD) have their texts in mfplat.dll's table.
  thread_local std::string text;
  text = message_text(hr, nullptr);
  if (text.empty()) {
    if (HMODULE mfplat = GetModuleHandleW(L"mfplat.dll")) text = message_text(hr, mfplat);
  }
  return text.c_str();
}

HRESULT RoGetAgileReference(AgileReferenceOptions options, REFIID iid, IUnknown* object,
                            IAgileReference** reference) {
  using Function = HRESULT(WINAPI*)(AgileReferenceOptions, REFIID, IUnknown*, IAgileReference**);
  // ole32.dll is loaded for as long as the process uses COM.
  static const Function system = []() -> Function {
    const HMODULE ole32 = GetModuleHandleW(L"ole32.dll");
    if (ole32 == nullptr) return nullptr;
    // FARPROC is a generic function pointer; the entry has the SDK's signature.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(ole32, "RoGetAgileReference")));
  }();
  if (system != nullptr) return system(options, iid, object, reference);
  if (reference == nullptr) return E_POINTER;
  *reference = nullptr;
  if (object == nullptr) return E_INVALIDARG;
  if (options != AGILEREFERENCE_DEFAULT && options != AGILEREFERENCE_DELAYEDMARSHAL) return E_INVALIDARG;
  return TableReference::make(iid, object, reference);
}

}  // namespace com
