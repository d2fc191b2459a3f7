// Handles of shared textures, security descriptors and the last-error slot.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "base/mutex.h"
#include "platform/d3d11/internal.h"

namespace d3d11 {

// A handle keeps its texture (and so its name) alive until closed.
struct SharedHandleRecord {
  ComPtr<ID3D11Texture2D> texture;
  detail::Texture* target;
};

namespace {

constexpr uint32_t kDescriptorMagic = 0x53444350;  // "SDCP"
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorInvalidParameter = 87;

thread_local DWORD t_last_error = 0;

// The open handles, so a closed or made-up handle is refused rather than followed.
base::Mutex g_handles_mutex;
std::unordered_set<HANDLE> g_handles GUARDED_BY(g_handles_mutex);

// What the stand-in keeps of a parsed descriptor: only that it was parsed.
struct Descriptor {
  uint32_t magic;
};

// "D:" optionally followed by flags (P, AI, AR), then aces "(type;flags;rights;object;inherited;trustee)".
bool valid_sddl(const std::u16string& text) {
  if (text.size() < 2 || text[0] != u'D' || text[1] != u':') return false;
  size_t i = 2;
  while (i < text.size() && text[i] != u'(') {
    if (text[i] != u'P' && text[i] != u'A' && text[i] != u'I' && text[i] != u'R') return false;
    ++i;
  }
  size_t aces = 0;
  while (i < text.size()) {
    if (text[i] != u'(') return false;
    const size_t close = text.find(u')', i);
    if (close == std::u16string::npos) return false;
    const std::u16string ace = text.substr(i + 1, close - i - 1);
    size_t fields = 1;
    for (char16_t c : ace) fields += c == u';';
    if (fields != 6) return false;
    if (ace.compare(0, 2, u"A;") != 0 && ace.compare(0, 2, u"D;") != 0) return false;
    if (ace.back() == u';') return false;  // no trustee
    ++aces;
    i = close + 1;
  }
  return aces > 0;
}

}  // namespace

BOOL CloseHandle(HANDLE handle) {
  {
    base::MutexLock lock(g_handles_mutex);
    if (g_handles.erase(handle) == 0) {
      t_last_error = kErrorInvalidHandle;
      return FALSE;
    }
  }
  handle->target->unpublish();
  delete handle;
  return TRUE;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(const char16_t* sddl, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, uint32_t* size) {
  if (descriptor) *descriptor = nullptr;
  if (HRESULT hr; detail::intercepted(stand_in::Call::ConvertStringSecurityDescriptor, &hr)) {
    t_last_error = hr & 0xFFFF;
    return FALSE;
  }
  if (!sddl || !descriptor || revision != SDDL_REVISION_1 || !valid_sddl(sddl)) {
    t_last_error = kErrorInvalidParameter;
    return FALSE;
  }
  auto* made = static_cast<Descriptor*>(std::malloc(sizeof(Descriptor)));
  if (!made) {
    t_last_error = 8;  // ERROR_NOT_ENOUGH_MEMORY
    return FALSE;
  }
  made->magic = kDescriptorMagic;
  *descriptor = made;
  if (size) *size = sizeof(Descriptor);
  return TRUE;
}

void* LocalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

DWORD GetLastError() { return t_last_error; }

namespace detail {

void set_last_error(DWORD code) { t_last_error = code; }

HANDLE make_shared_handle(Texture* texture) {
  auto* record = new SharedHandleRecord;
  record->texture = ComPtr<ID3D11Texture2D>(static_cast<ID3D11Texture2D*>(texture));
  record->target = texture;
  base::MutexLock lock(g_handles_mutex);
  g_handles.insert(record);
  return record;
}

}  // namespace detail
}  // namespace d3d11
