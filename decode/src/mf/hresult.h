// HRESULT failures as error values.
#pragma once

#include "base/error.h"
#include "platform/mf/mf.h"

namespace decode {

// The failure of a platform call: its message, or "error 0xXXXXXXXX" when it has none.
inline base::Error hresult_error(mf::HRESULT hr) { return base::Error::from_platform(hr, mf::error_message(hr)); }

// Marks a result that is ignored on purpose.
inline void ignore_hresult(mf::HRESULT) {}

}  // namespace decode
