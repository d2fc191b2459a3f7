#include "platform/d3d11/stand_in.h"

#include <unistd.h>

#include <optional>

#include "base/env.h"
#include "platform/d3d11/internal.h"

namespace d3d11 {

const char* error_message(HRESULT hr) {
  switch (hr) {
    case E_NOT_FOUND:
      return "not found";
    case static_cast<HRESULT>(0x80070102):
      return "wait timed out";
    case static_cast<HRESULT>(0x80070080):
      return "wait abandoned";
    case DXGI_ERROR_INVALID_CALL:
      return "invalid call";
    case DXGI_ERROR_NOT_FOUND:
      return "object not found";
    case DXGI_ERROR_UNSUPPORTED:
      return "not supported by the device";
    case DXGI_ERROR_DEVICE_REMOVED:
      return "device removed";
    case DXGI_ERROR_WAS_STILL_DRAWING:
      return "device still busy";
    case DXGI_ERROR_ACCESS_DENIED:
      return "shared resource access denied";
    case DXGI_ERROR_NAME_ALREADY_EXISTS:
      return "shared resource name already in use";
    default:
      return com::error_message(hr);
  }
}

uint32_t color_space_bits(const D3D11_VIDEO_PROCESSOR_COLOR_SPACE& space) {
  return space.Usage | space.RGB_Range << 1 | space.YCbCr_Matrix << 2 | space.YCbCr_xvYCC << 3 |
         space.Nominal_Range << 4;
}

namespace detail {

HRESULT answer_query(REFIID iid, void* candidate, IUnknown* self, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const stand_in::QueryAnswer answer = query_answer(iid);
  if (answer == stand_in::QueryAnswer::Refuse || !candidate) return E_NOINTERFACE;
  if (answer == stand_in::QueryAnswer::Empty) return S_OK;
  self->AddRef();
  *out = candidate;
  return S_OK;
}

}  // namespace detail

namespace stand_in {

std::string shm_name(const char16_t* name) {
  if (!name || !*name) return {};
  std::optional<std::string> utf8 = com::utf8_from_wide(name);
  if (!utf8) return {};
  for (char& c : *utf8) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
    // Shared-memory names carry no further slashes; the namespace separator becomes a dot.
    if (c == '\\' || c == '/') c = '.';
  }
  // The user id keeps the names of different users apart, as sessions do on the platform;
  // a namespace from the environment keeps apart runs that must not meet (parallel tests).
  std::string out = "/tovra." + std::to_string(geteuid()) + ".";
  if (std::optional<std::string> space = base::env_var(std::string(kNamespaceVariable))) {
    for (char c : *space) out += (c == '/' || static_cast<unsigned char>(c) < 0x20) ? '.' : c;
    out += '.';
  }
  out += *utf8;
  if (out.size() > 255) return {};
  return out;
}

}  // namespace stand_in
}  // namespace d3d11
