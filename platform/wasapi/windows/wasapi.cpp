// What platform/wasapi declares beyond the SDK, on Windows: the message texts.
#include "platform/wasapi/wasapi.h"

namespace wasapi {

const char* error_message(HRESULT hr) { return com::error_message(hr); }

}  // namespace wasapi
