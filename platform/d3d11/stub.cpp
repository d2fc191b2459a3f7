// Placeholder while the CPU device is written: every entry point answers E_NOTIMPL.
#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/stand_in.h"

namespace d3d11 {
// Returns the same empty text for every code.
const char* error_message(HRESULT) { return ""; }
uint32_t color_space_bits(const D3D11_VIDEO_PROCESSOR_COLOR_SPACE& s) {
  // Packs the five fields into bits 0 to 4 in order. For example, Usage 1, RGB_Range 0,
  // YCbCr_Matrix 1, xvYCC 0 and Nominal_Range 1 give 1 | 4 | 16 = 21.
  return s.Usage | (s.RGB_Range << 1) | (s.YCbCr_Matrix << 2) | (s.YCbCr_xvYCC << 3) | (s.Nominal_Range << 4);
}
// The handle and security helpers all report failure, and GetLastError reports no error code.
BOOL CloseHandle(HANDLE) { return FALSE; }
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(const char16_t*, DWORD, PSECURITY_DESCRIPTOR*, uint32_t*) { return FALSE; }
void* LocalFree(void*) { return nullptr; }
DWORD GetLastError() { return 0; }
HRESULT D3D11CreateDevice(IDXGIAdapter*, D3D_DRIVER_TYPE, void*, uint32_t, const D3D_FEATURE_LEVEL*, uint32_t, uint32_t,
                          ID3D11Device**, D3D_FEATURE_LEVEL*, ID3D11DeviceContext**) {
  // The out pointers are left untouched, so make_device aborts through its failure check.
  return E_NOTIMPL;
}
namespace stand_in {
HRESULT decoder_surface(ID3D11Texture2D*, uint32_t, D3D11_MAPPED_SUBRESOURCE*) { return E_NOTIMPL; }
// An empty name makes Texture::CreateSharedHandle return E_INVALIDARG.
std::string shm_name(const char16_t*) { return {}; }
// The fault hooks do nothing, and call_count reports 0 for every call.
void force_result(Call, HRESULT) {}
void clear_forced_result(Call) {}
void set_query_answer(Iid, QueryAnswer) {}
uint64_t call_count(Call) { return 0; }
void reset() {}
}  // namespace stand_in
}  // namespace d3d11
