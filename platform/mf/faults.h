// Test support: forced results and call counts of the Media Foundation stand-in's calls and
// of its sink writer. Reached through the stand-in's hooks (hooks.h); only programs that link
// `tovra_platform_mf_test_support` have them.
#pragma once

#include <cstdint>

#include "platform/com/fault_table.h"
#include "platform/mf/sink_writer_stand_in.h"
#include "platform/mf/stand_in.h"

namespace mf::stand_in {

void force_result(Call call, HRESULT result);
void clear_forced_result(Call call);
// How often a call was made (counted whether or not a result was forced).
uint64_t call_count(Call call);
// Clears every forced result and zeroes the counters.
void reset();

// Test scope: forces results and undoes them all when it ends.
using ScopedFaults = com::ScopedFaults<Call, force_result, reset>;

// The same for the sink writer's calls.
void force_sink_writer_result(SinkWriterCall call, HRESULT result);
uint64_t sink_writer_call_count(SinkWriterCall call);
// Clears every forced result and zeroes the counters.
void reset_sink_writer();

using ScopedSinkWriterFaults = com::ScopedFaults<SinkWriterCall, force_sink_writer_result, reset_sink_writer>;

}  // namespace mf::stand_in
