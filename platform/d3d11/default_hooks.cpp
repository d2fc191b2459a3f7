// The hooks of a program that links no test support: nothing is forced, counted or held
// back. Each definition here is replaced as a whole by the test support's (faults.cpp).
#include "platform/d3d11/hooks.h"

namespace d3d11::detail {

bool intercepted(stand_in::Call, HRESULT*) { return false; }
void count(stand_in::Call) {}
stand_in::QueryAnswer query_answer(REFIID) { return stand_in::QueryAnswer::Normal; }
bool wide_kernels_allowed() { return true; }
bool widest_kernels_allowed() { return true; }

}  // namespace d3d11::detail
