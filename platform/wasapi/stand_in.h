// What the WASAPI stand-in offers beyond the platform's interfaces, for tests and tools:
// a performance counter that moves only when told to. Scripted endpoints in the place of
// PulseAudio's are test support (platform/wasapi/scripted_endpoint.h).
#pragma once

#include <cstdint>

#include "platform/wasapi/wasapi.h"

namespace wasapi::stand_in {

// While set, `QueryPerformanceCounter` answers `ticks` (100 ns each) instead of the
// monotonic clock; process-wide.
void set_manual_counter(int64_t ticks);
void clear_manual_counter();

}  // namespace wasapi::stand_in
