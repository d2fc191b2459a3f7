// Where tests reach into the stand-in's calls. The stand-in's library holds only the
// do-nothing definitions (default_hooks.cpp), so a program pays one empty call where a hook
// sits; `tovra_platform_d3d11_test_support` puts its own on every program that links it
// (faults.cpp), and those force results, count calls, set query answers and hold back
// kernels.
#pragma once

#include "platform/d3d11/stand_in.h"

namespace d3d11::detail {

// Counts the call; true, with the result in `result`, when a test answers it in the
// stand-in's place.
bool intercepted(stand_in::Call call, HRESULT* result);
void count(stand_in::Call call);
stand_in::QueryAnswer query_answer(REFIID iid);
// Whether the converter may use the wide (AVX2) and the widest (AVX-512) kernels where the
// processor has them.
bool wide_kernels_allowed();
bool widest_kernels_allowed();

}  // namespace d3d11::detail
