// Test support: a performance counter of the WASAPI stand-in that moves only when told to,
// reached through the stand-in's hooks (hooks.h); only programs that link
// `tovra_platform_wasapi_test_support` have it. Scripted endpoints: scripted_endpoint.h.
#pragma once

#include <cstdint>

#include "platform/wasapi/wasapi.h"

namespace wasapi::stand_in {

// While set, `QueryPerformanceCounter` answers `ticks` (100 ns each) instead of the
// monotonic clock; process-wide.
void set_manual_counter(int64_t ticks);
void clear_manual_counter();

}  // namespace wasapi::stand_in
