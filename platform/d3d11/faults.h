// Test support: forced results, call counts and query answers of the CPU device's calls,
// and the converter's kernels held back. Reached through the stand-in's hooks (hooks.h);
// only programs that link `tovra_platform_d3d11_test_support` have them.
#pragma once

#include <cstdint>

#include "platform/com/fault_table.h"
#include "platform/d3d11/stand_in.h"

namespace d3d11::stand_in {

void force_result(Call call, HRESULT result);
void clear_forced_result(Call call);
// Interfaces outside `d3d11::Iid` always answer normally.
void set_query_answer(REFIID iid, QueryAnswer answer);
// How often a call was made (counted whether or not a result was forced).
uint64_t call_count(Call call);
// Clears every forced result and query answer and zeroes the counters.
void reset();

// Test scope: forces results and query answers and undoes them all when it ends.
class ScopedFaults : public com::ScopedFaults<Call, force_result, reset> {
 public:
  ScopedFaults& answer(REFIID iid, QueryAnswer answer) {
    set_query_answer(iid, answer);
    return *this;
  }
};

}  // namespace d3d11::stand_in

namespace d3d11::convert {

// Whether the wide (AVX2) kernels run where the processor has them; on by default. Tests
// turn them off to hold the baseline kernels to the same answers.
void set_wide_kernels(bool enabled);
// Whether the widest (AVX-512) kernels run where the processor has them and the wide ones
// are on; on by default. Tests turn them off to hold them to the AVX2 kernels' answers.
void set_widest_kernels(bool enabled);

}  // namespace d3d11::convert
