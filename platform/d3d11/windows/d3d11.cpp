// What platform/d3d11 declares beyond the SDK, on Windows: the message texts.
#include "platform/d3d11/d3d11.h"

namespace d3d11 {

const char* error_message(HRESULT hr) { return com::error_message(hr); }

}  // namespace d3d11
